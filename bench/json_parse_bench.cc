// Parsing into the document tree: an object of 100,000 members (each a
// lookup for a repeated key) and a 1 MiB ACP prompt line.
//   scripts/setup.sh bench && build-bench/ravo_bench --benchmark_filter=BM_ParseJSON
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/json.h"

namespace {

using namespace ravo;

std::string wideObject(int members) {
  std::string text = "{";
  for (int i = 0; i < members; ++i) text += fmt::format("{}\"file-{:06}.png\":{}", i ? "," : "", i, i);
  return text + "}";
}

// A session/prompt request whose text block and a resource carry ~1 MiB.
std::string promptLine() {
  const std::string sentence = "Render the hero section with the brand palette; keep spacing at 8px. ";
  std::string text;
  while (text.size() < (1 << 20) - 4096) text += sentence;
  return fmt::format(R"({{"jsonrpc":"2.0","id":7,"method":"session/prompt","params":{{"sessionId":"ses_01HZX",)"
                     R"("prompt":[{{"type":"text","text":"{}"}},{{"type":"resource_link","uri":"file:///w/a.png",)"
                     R"("name":"a.png","mimeType":"image/png"}}]}}}})",
                     text);
}

void parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto doc = ParseJSON(text);
    if (!doc) state.SkipWithError(doc.error().Message().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_ParseJSONWideObject(benchmark::State& state) { parse(state, wideObject(int(state.range(0)))); }
BENCHMARK(BM_ParseJSONWideObject)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ParseJSONPromptLine(benchmark::State& state) { parse(state, promptLine()); }
BENCHMARK(BM_ParseJSONPromptLine)->Unit(benchmark::kMillisecond);

}  // namespace
