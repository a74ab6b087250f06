// What the processor running the library offers (internal).
#pragma once

namespace tessel::detail {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Whether the processor has AVX2, asked once per process. Every kernel
// compiled for it gives the bits of its portable twin, so the answer decides
// the pace only.
inline bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace tessel::detail
