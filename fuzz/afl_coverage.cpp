// Edge coverage for AFL++ from g++'s -fsanitize-coverage=trace-pc. g++ 12 is the project's compiler (clang 14
// cannot compile libstdc++ 12's std::expected), and Debian's AFL++ GCC plugin refuses this g++ build by
// version string, so the fuzz build instruments with g++'s own sanitizer coverage and this hook writes each
// edge into AFL++'s shared map; the AFL++ runtime (forkserver, persistent mode, comparison logging through
// trace-cmp) and its LLVMFuzzerTestOneInput driver are linked as they are.
#include <cstdint>

extern "C" uint8_t* __afl_area_ptr;

namespace {
thread_local uintptr_t previous_block;
}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize("undefined"))) void
__sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uintptr_t block = (pc * 0x9E3779B97F4A7C15ull) >> 48;  // 16 well-mixed bits of the block's address
  __afl_area_ptr[(block ^ previous_block) & 0xFFFF]++;
  previous_block = block >> 1;
}

// g++'s trace-cmp also reports floating-point comparisons, which AFL++'s comparison logging has no use for.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
