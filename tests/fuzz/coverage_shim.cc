// Coverage feedback for libFuzzer from g++-built code. The fuzzed sources
// are compiled with -fsanitize-coverage=trace-pc,trace-cmp (g++ has no
// -fsanitize=fuzzer); each traced edge bumps a counter in the section that
// libFuzzer reads as extra coverage, and the comparisons feed its value
// profile. The runtime's own __sanitizer_cov_trace_pc, which only aborts,
// is weakened at build time so that this one is linked.
#include <cstdint>

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used)) uint8_t ravo_fuzz_edge_counters[1 << 16];

void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uint8_t& counter = ravo_fuzz_edge_counters[(pc ^ (pc >> 16)) & 0xFFFF];
  counter = static_cast<uint8_t>(counter + 1);
}

// g++ also traces floating-point comparisons, which libFuzzer does not use.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}
