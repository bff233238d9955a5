// Redaction of diagnostic payloads: a realistic failing event and the shapes
// that make a naive pass quadratic (runs of assignments or headers with no
// separator, as in KEY=value lines inside a JSON string), at growing sizes.
//   scripts/setup.sh bench && build-bench/ravo_bench --benchmark_filter=Sanitize
#include <benchmark/benchmark.h>

#include <string>

#include "runtime/diagnostic_redaction.h"

namespace {

using namespace ravo::agent;

std::string repeatTo(std::string_view unit, int64_t bytes) {
  std::string out;
  out.reserve(size_t(bytes) + unit.size());
  while (int64_t(out.size()) < bytes) out += unit;
  return out;
}

void BM_SanitizeFailingEvent(benchmark::State& state) {
  std::string raw =
      R"({"type":"session.error","properties":{"sessionID":"ses_1","error":{"name":"APIError","data":{"message":"upstream said: Authorization: Bearer sk-1 x-request-id: r1","responseBody":")" +
      repeatTo(R"(line of output a=1 b=2\n)", 64 << 10) + R"("}}}})";
  for (auto _ : state) benchmark::DoNotOptimize(sanitizeDiagnosticPayload(raw, 4096));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(raw.size()));
}
BENCHMARK(BM_SanitizeFailingEvent);

void BM_SanitizeAssignmentRun(benchmark::State& state) {
  std::string text = repeatTo(R"(A=1\nB=2\n)", state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(sanitizeDiagnosticText(text, 0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SanitizeAssignmentRun)->RangeMultiplier(4)->Range(64 << 10, 4 << 20)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

void BM_SanitizeHeaderRun(benchmark::State& state) {
  std::string text = repeatTo("token:", state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(sanitizeDiagnosticText(text, 0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SanitizeHeaderRun)->RangeMultiplier(4)->Range(64 << 10, 4 << 20)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

}  // namespace
