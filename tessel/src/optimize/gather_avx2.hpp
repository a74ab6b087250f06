// The gradient pass's four-wide kernel for two-column layouts (internal).
#pragma once

#include <cstdint>

#include "optimize/adam_step.hpp"
#include "optimize/exact_sum.hpp"
#include "optimize/gather_lists.hpp"
#include "system/cpu_features.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESSEL_GATHER_AVX2 1
#endif

namespace tessel::detail {

#ifdef TESSEL_GATHER_AVX2
// One sweep's entries of block b, points [first, last), of a two-column
// layout Y: into their gradient rows G, or (Fused) into their Adam steps. The
// coefficients wc are in the sums' unit; `checked`: terms are checked
// against the range (needed only where a coordinate is not finite or huge).
template <bool Fused>
__attribute__((target("avx2"))) void block_2d_avx2(const PassLists& lists, const Sweep& sweep, std::int64_t b, std::int64_t first,
                   std::int64_t last, const float* Y, const double* shift, const double* wc, const SumScale& scale, bool checked, float* G,
                   float* Ynext, float* M, float* V, const AdamStep* step);
#endif

}  // namespace tessel::detail
