// Throughput of the OpenCode event-stream reader: a stream of small events
// (the text deltas of a reply) and one of 1 MiB events (message snapshots
// carrying tool output), each read from memory in full.
#include <benchmark/benchmark.h>

#include <cstring>

#include "opencode/opencode_sse.h"

namespace {

using namespace ravo;
using namespace ravo::opencode;

// Serves a string without copying it, as a socket would, in buffer-sized reads.
class ViewReader : public Reader {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  using Reader::Read;
  Result<size_t> Read(const Context&, char* buf, size_t n) override {
    size_t take = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

std::string SmallEventStream(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += R"(data: {"type":"message.part.updated","properties":{"part":{"id":"prt_01JZ8Q","sessionID":"ses_01JZ8P",)";
    out += R"("messageID":"msg_01JZ8Q","type":"text","text":"Hello there, chunk )" + std::to_string(i) + R"("},"delta":" )";
    out += std::to_string(i) + "\"}}\n\n";
    if (i % 100 == 0) out += ": heartbeat\n\n";
  }
  return out;
}

std::string LargeEventStream(int count, size_t eventBytes) {
  std::string payload(eventBytes, 'x');
  std::string out;
  for (int i = 0; i < count; ++i) out += "data: {\"type\":\"message.part.updated\",\"text\":\"" + payload + "\"}\n\n";
  return out;
}

void ReadStream(benchmark::State& state, const std::string& stream) {
  int64_t events = 0;
  for (auto _ : state) {
    openCodeSSEReader reader(std::make_shared<ViewReader>(stream));
    for (;;) {
      auto event = reader.readEvent(Context::Background());
      if (!event) break;
      benchmark::DoNotOptimize(event->data());
      ++events;
    }
  }
  state.SetItemsProcessed(events);
  state.SetBytesProcessed(int64_t(stream.size()) * state.iterations());
}

void BM_OpenCodeSSESmallEvents(benchmark::State& state) {
  static const std::string stream = SmallEventStream(100000);
  ReadStream(state, stream);
}
BENCHMARK(BM_OpenCodeSSESmallEvents)->Unit(benchmark::kMillisecond);

void BM_OpenCodeSSELargeEvents(benchmark::State& state) {
  static const std::string stream = LargeEventStream(100, size_t(1) << 20);
  ReadStream(state, stream);
}
BENCHMARK(BM_OpenCodeSSELargeEvents)->Unit(benchmark::kMillisecond);

}  // namespace
