// Edge coverage for libFuzzer from gcc's -fsanitize-coverage=trace-pc: every
// instrumented block calls this hook, which counts the (previous block, this block)
// edge in a table that libFuzzer reads as extra counters.
#include <cstdint>

alignas(64) __attribute__((section("__libfuzzer_extra_counters"), used)) uint8_t brindelFuzzEdges[1 << 16];
static thread_local uintptr_t brindelFuzzPrev;

extern "C" __attribute__((no_sanitize_address)) void __sanitizer_cov_trace_pc() {
  const uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const uintptr_t loc = (pc ^ (pc >> 16)) & 0xFFFF;
  brindelFuzzEdges[(loc ^ brindelFuzzPrev) & 0xFFFF]++;
  brindelFuzzPrev = loc >> 1;
}

// gcc also traces floating-point comparisons, which libFuzzer does not take.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
