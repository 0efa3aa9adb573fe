/* Coverage for libFuzzer from g++'s -fsanitize-coverage=trace-pc: every basic
 * block calls __sanitizer_cov_trace_pc, which the link (--wrap) sends here. The
 * caller's address picks one of libFuzzer's extra counters. This file itself is
 * not instrumented. */
#include <stdint.h>

#define COUNTERS (1u << 16)

__attribute__((section("__libfuzzer_extra_counters"), used)) static uint8_t counters[COUNTERS];

void __wrap___sanitizer_cov_trace_pc(void) {
  const uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  counters[(pc ^ (pc >> 16)) & (COUNTERS - 1)]++;
}
