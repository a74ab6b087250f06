// Internal entry points of the loss/gradient kernel (not installed).
#pragma once

#include <cstddef>

#include <tessel/tessel.hpp>

namespace tessel::detail {

// Refuses a pair array that is not m x 2 or that names a row outside [0, n),
// with std::invalid_argument naming the array, the row and the value. An array
// with no rows is accepted whatever its width.
void check_pairs(const PairArray& pairs, const char* name, std::size_t n);

// tessel_grad without the checks: every index must already lie in [0, Y.rows())
// and Y must have at least one column. The run driver checks its pairs once
// and then calls this 450 times.
FloatMatrix tessel_grad_unchecked(const FloatMatrix& Y, const PairArray& pair_neighbors,
                                  const PairArray& pair_MN, const PairArray& pair_FP, float w_neighbors,
                                  float w_MN, float w_FP);

// The generic kernel without the n_dims == 2 fast path, kept callable so the
// tests can show that both give the same bits.
FloatMatrix tessel_grad_generic(const FloatMatrix& Y, const PairArray& pair_neighbors,
                                const PairArray& pair_MN, const PairArray& pair_FP, float w_neighbors,
                                float w_MN, float w_FP);

}  // namespace tessel::detail
