// Connects g++'s -fsanitize-coverage=trace-pc to AFL++'s coverage map: g++ calls
// __sanitizer_cov_trace_pc on every edge; each call marks the edge from the previous location
// (the classic AFL scheme of hashed return addresses). The comparison hooks of trace-cmp come
// from afl-compiler-rt for integers; floating-point comparisons are not traced.
#include <cstdint>

extern "C" {

extern std::uint8_t* __afl_area_ptr;

namespace {
constexpr std::uintptr_t kMapSize = 1 << 16;
thread_local std::uintptr_t previous;
}  // namespace

// Not instrumented itself, or every edge would call it again.
__attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t current = ((pc >> 4) ^ (pc << 8)) & (kMapSize - 1);
  __afl_area_ptr[current ^ previous]++;
  previous = current >> 1;
}

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
}
