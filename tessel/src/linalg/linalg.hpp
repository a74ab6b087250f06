// Linear algebra pieces the library reaches beyond the public header (internal).
#pragma once

#include <cstdint>

#include <tessel/matrix.hpp>

namespace tessel::detail {

// truncated_svd_scores, also handing back the right singular vectors the
// scores were projected on (X.cols() x k, single precision).
FloatMatrix truncated_svd_scores(const FloatMatrix& X, int k, std::int64_t seed, FloatMatrix& components);

// G (d x d, row-major; lower triangle only) += the Gram matrix of `count` rows
// of d columns less `mean`: each entry summed over the rows in their order in
// single precision from zero, then added in double. `portable` keeps to the
// SSE2 kernel where AVX2 would be used; both give the same bits.
void add_gram_block(const float* rows, std::int64_t count, std::int64_t d, const float* mean, double* G,
                    bool portable = false);

// out (d x l, row-major) = X^T Q for X (n x d) and Q (n x l, row-major) taken
// in single precision: each entry summed over the rows in order in single
// precision from zero. `portable` as above.
void columns_times(const float* X, std::int64_t n, std::int64_t d, const double* Q, std::int64_t l, float* out,
                   bool portable = false);

// out (count x k, row-major) = (rows - mean) W for `count` rows of d columns
// and W (d x k, row-major) taken in single precision: each entry summed over
// the columns in order in single precision from zero. `portable` as above.
void rows_times(const float* rows, std::int64_t count, std::int64_t d, const float* mean, const double* W,
                std::int64_t k, float* out, bool portable = false);

}  // namespace tessel::detail
