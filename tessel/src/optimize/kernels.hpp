// Internal entry points of the loss kernel and the pair checks (not
// installed).
#pragma once

#include <cstddef>

#include <tessel/tessel.hpp>

namespace tessel::detail {

// Refuses a pair array that is not m x 2 or that names a row outside [0, n),
// with std::invalid_argument naming the array, the row and the value. An array
// with no rows is accepted whatever its width.
void check_pairs(const PairArray& pairs, const char* name, std::size_t n);

// The loss of a layout by the public kernel's rule (single-precision
// accumulator per pair kind, kinds and rows in order), without the gradient:
// the loss row of tessel_grad, bit for bit, at a fraction of the cost. Every
// index must already lie in [0, Y.rows()).
float exact_loss(const FloatMatrix& Y, const PairArray& pair_neighbors, const PairArray& pair_MN,
                 const PairArray& pair_FP, float w_neighbors, float w_MN, float w_FP);

}  // namespace tessel::detail
