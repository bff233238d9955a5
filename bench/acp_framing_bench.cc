// Throughput of the ACP framing: the writer on small notifications and
// 1 MiB payloads, tool payload bounding, and the line reader (alone and with
// decoding) on a 100 MB stream of mixed lines.
//   scripts/setup.sh bench && build-bench/ravo_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "runtime/acp_payload.h"
#include "agent/acp_stdio.h"

namespace {

using namespace ravo;
using namespace ravo::agent;

// Counts the bytes it is given and drops the lines, so the benchmarks that use it time the writer
// without any I/O.
class DiscardSink : public LineSink {
 public:
  Status Write(std::string_view line) override {
    bytes += line.size();
    return {};
  }
  size_t bytes = 0;
};

Json smallUpdate(int i) {
  return Json{{"sessionId", "ses_01HZX"},
              {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "chunk " + std::to_string(i)}}}}}};
}

void BM_WriterSmallNotification(benchmark::State& state) {
  DiscardSink sink;
  acpWriter writer(sink);
  Json params = smallUpdate(7);
  // The params are built once, outside the timed loop. DoNotOptimize keeps the compiler from
  // treating the result as unused.
  for (auto _ : state) benchmark::DoNotOptimize(writer.writeNotification("session/update", &params));
  state.SetItemsProcessed(state.iterations());
  // The sink's count already sums over the iterations, so it is not multiplied by them.
  state.SetBytesProcessed(int64_t(sink.bytes));
}
BENCHMARK(BM_WriterSmallNotification);

// The same through a real descriptor, one write(2) per line.
void BM_WriterSmallNotificationDevNull(benchmark::State& state) {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  FdLineSink sink(fd, "/dev/null");
  acpWriter writer(sink);
  Json params = smallUpdate(7);
  for (auto _ : state) benchmark::DoNotOptimize(writer.writeNotification("session/update", &params));
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
}
BENCHMARK(BM_WriterSmallNotificationDevNull);

void BM_WriterOneMiBNotification(benchmark::State& state) {
  DiscardSink sink;
  acpWriter writer(sink);
  // The 1,048,576 x characters need no JSON escaping, so the payload is not inflated when it is
  // encoded.
  Json params = {{"sessionId", "s"}, {"update", {{"text", std::string(1 << 20, 'x')}}}};
  for (auto _ : state) benchmark::DoNotOptimize(writer.writeNotification("session/update", &params));
  state.SetBytesProcessed(int64_t(sink.bytes));
}
BENCHMARK(BM_WriterOneMiBNotification);

void BM_BoundSmallPayload(benchmark::State& state) {
  Json input = {{"filePath", "/work/src/app.tsx"}, {"offset", 10}, {"limit", 200}};
  for (auto _ : state) benchmark::DoNotOptimize(boundACPToolPayload(input, "tool input"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoundSmallPayload);

void BM_BoundOneMiBString(benchmark::State& state) {
  Json output = std::string(1 << 20, 'o');
  for (auto _ : state) benchmark::DoNotOptimize(boundACPToolPayload(output, "tool output"));
  // Counts input bytes, 1 MiB per iteration, whatever the size of the bounded result.
  state.SetBytesProcessed(int64_t(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_BoundOneMiBString);

void BM_BoundOneMiBObject(benchmark::State& state) {
  // The same 1 MiB string as a member of an object, beside two small members. The rate below
  // counts the string only.
  Json output = {{"output", std::string(1 << 20, 'o')}, {"title", "read"}, {"metadata", {{"lines", 20000}}}};
  for (auto _ : state) benchmark::DoNotOptimize(boundACPToolPayload(output, "tool output"));
  state.SetBytesProcessed(int64_t(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_BoundOneMiBObject);

// An object of many small members (a directory listing): over the limit, so
// its keys are sorted and each member measured. Should grow as n log n.
void BM_BoundManyMembers(benchmark::State& state) {
  Json output = Json::object();
  // Zero padding makes text order match number order (f0000009 before f0000010), and seven digits
  // are enough for the largest index, 262143.
  for (int64_t i = 0; i < state.range(0); ++i) output[fmt::format("f{:07}", i)] = i;
  for (auto _ : state) benchmark::DoNotOptimize(boundACPToolPayload(output, "tool output"));
  state.SetComplexityN(state.range(0));
}
// Runs at 16384, 65536 and 262144 members. Complexity() without an argument lets the library
// choose the curve that fits best, so n log n is not imposed on the result.
BENCHMARK(BM_BoundManyMembers)->RangeMultiplier(4)->Range(1 << 14, 1 << 18)->Complexity()->Unit(benchmark::kMillisecond);

// Hands out a prepared stream in 64 KiB reads, as a pipe would.
class MemorySource : public Reader {
 public:
  explicit MemorySource(const std::string& data) : data_(data) {}
  using Reader::Read;
  // Returns the smallest of the buffer size, 64 KiB and what is left. With a large buffer, 100,000
  // bytes come out as 65,536, then 34,464, then 0; the end is a zero count, not an error.
  Result<size_t> Read(const Context&, char* buf, size_t n) override {
    size_t take = std::min({n, size_t(65536), data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  // A reference, not a copy, so the string must outlive the source. The static stream below does.
  const std::string& data_;
  size_t pos_ = 0;
};

// 100 MB of host traffic: mostly small requests, some prompts of tens of
// kilobytes, now and then one carrying a 1 MiB image.
const std::string& mixedStream() {
  // Built on the first call and then shared by both reader benchmarks. It is held by pointer and
  // never freed, so no destructor runs at exit.
  static const std::string* stream = [] {
    auto* out = new std::string();
    // 105,906,176 bytes. The loop stops at the first size of 100,000,000 or more, and one pass
    // adds little over 1 MiB, so the string never has to grow.
    out->reserve(101 << 20);
    std::string prompt = R"({"jsonrpc":"2.0","id":12,"method":"session/prompt","params":{"sessionId":"s","prompt":[{"type":"text","text":")" +
                         std::string(20000, 'p') + R"("}]}})" + "\n";
    std::string image = R"({"jsonrpc":"2.0","id":13,"method":"session/prompt","params":{"sessionId":"s","prompt":[{"type":"image","data":")" +
                        std::string(1 << 20, 'A') + R"(","mimeType":"image/png"}]}})" + "\n";
    for (int i = 0; out->size() < 100'000'000; ++i) {
      *out += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"session/set_model","params":{"sessionId":"s","modelId":"ridu/m"}})" "\n";
      // Pass 0 meets both conditions, so the stream opens with a small request, a prompt and an
      // image. Every 5000 passes add 100 prompts (about 2 MB) and one image (about 1 MB).
      if (i % 50 == 0) *out += prompt;
      if (i % 5000 == 0) *out += image;
    }
    return out;
  }();
  return *stream;
}

void BM_ReaderLinesMixed100MB(benchmark::State& state) {
  // Fetched before the loop, so building the stream is not timed.
  const std::string& stream = mixedStream();
  for (auto _ : state) {
    // A new source starts at position 0, so each iteration reads the whole stream.
    acpLineReader reader(std::make_shared<MemorySource>(stream));
    for (;;) {
      auto line = reader.readLine();
      // Any failed read ends the pass, the end of the stream included.
      if (!line) break;
      benchmark::DoNotOptimize(line->data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_ReaderLinesMixed100MB)->Unit(benchmark::kMillisecond);

void BM_ReaderMessagesMixed100MB(benchmark::State& state) {
  const std::string& stream = mixedStream();
  for (auto _ : state) {
    acpLineReader reader(std::make_shared<MemorySource>(stream));
    for (;;) {
      // The same stream and loop as above but with decoding, so the gap between the two results is
      // the cost of decoding.
      auto msg = reader.readMessage();
      if (!msg) break;
      benchmark::DoNotOptimize(msg->method.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_ReaderMessagesMixed100MB)->Unit(benchmark::kMillisecond);

}  // namespace
