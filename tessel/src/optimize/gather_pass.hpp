// The run loop's gradient pass over a pair plan (internal).
#pragma once

#include <cstddef>

#include <tessel/tessel.hpp>

#include "optimize/adam_step.hpp"
#include "optimize/exact_sum.hpp"
#include "optimize/pair_plan.hpp"
#include "system/tuning.hpp"

namespace tessel::detail {

// The run loop's gradient, as a gather: every moving point sums the terms of
// the pairs it takes part in exactly (optimize/exact_sum.hpp) and rounds once.
// Points can be handled in parallel, and the sums do not depend on the order
// of their terms, so the result depends neither on the number of threads nor
// on the numbering of the points or their bands. It differs from tessel_grad
// only in rounding (one rounding per entry instead of one per addition).

struct PairWeights {
  float w_neighbors, w_MN, w_FP;
};

// Gradient of the moving points of the layout Yp (plan numbering, n x dims)
// into G (plan numbering, rows [0, plan.moving)), carried out as `how` says
// (the same bits for every tuning).
// With bands, a pass carries every moving point's sums (dims 64-bit integers)
// from one band to the next in `carry` (plan.moving x dims; null: the pass
// allocates its own).
void gradient_pass(const PairPlan& plan, const float* Yp, std::size_t dims, PairWeights w, float* G,
                   const Tuning& how, std::int64_t* carry = nullptr);

// The same gradient followed, point by point, by the Adam step: reads Yp,
// writes the moved rows [0, plan.moving) into Ynext (a different buffer) and
// updates m and v (plan.moving x dims) in place, all in plan numbering. Gives
// the bits of gradient_pass followed by update_embedding_adam.
void gradient_adam_pass(const PairPlan& plan, const float* Yp, float* Ynext, float* m, float* v, std::size_t dims,
                        PairWeights w, const AdamStep& step, const Tuning& how, std::int64_t* carry = nullptr);

// The gather gradient of a whole layout in its own numbering (n x dims, no
// loss row): what the run loop adds into its Adam step. Every index must lie
// in [0, Y.rows()). Further and MN entries in bands of `band_rows` rows of Y's
// own numbering (0: none). Carried out as the process's tuning says.
FloatMatrix gather_gradient(const FloatMatrix& Y, const PairArray& pair_neighbors, const PairArray& pair_MN,
                            const PairArray& pair_FP, PairWeights w, std::size_t band_rows = 0);

}  // namespace tessel::detail
