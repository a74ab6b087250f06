// The single-precision products of the decompositions (internal): the Gram
// matrix of blocks of rows, rows times a matrix, and columns times a matrix.
//
// Each entry is summed in a fixed order in single precision from zero (no
// fused multiply-add), the vectors running across the outputs, never along a
// sum, so every lane does the scalar sum: the SSE2 kernels and the AVX2 ones
// (used where the processor has them unless `portable` asks otherwise) give
// the same bits on every machine.
#pragma once

#include <cstdint>
#include <vector>

namespace tessel::detail {

struct ProductKernels;

// (rows - mean) W for blocks of rows, W (d x k, column-major) taken in single
// precision; each entry summed over the d columns in order.
class RowsTimes {
 public:
  RowsTimes(const double* W, std::int64_t d, std::int64_t k, bool portable = false);

  // out (count x k, row-major) = (rows - mean) W for `count` rows of d columns.
  void multiply(const float* rows, std::int64_t count, const float* mean, float* out) const;

 private:
  std::int64_t d_, k_;
  const ProductKernels& kernels_;
  std::int64_t padded_k_ = 0;
  std::vector<float> panels_;
};

// out (w x l, row-major) = X[:, c0 .. c0 + w)^T Q over all n rows of X (n x d)
// and Q (n x l, row-major, single precision); each entry summed over the rows
// in order.
void columns_block_times(const float* X, std::int64_t n, std::int64_t d, std::int64_t c0, std::int64_t w,
                         const float* Q, std::int64_t l, float* out, bool portable = false);

// Adds blocks' Gram matrices to a double-precision lower triangle. Each entry
// of a block's matrix is the sum of its products over the block's rows, in
// row order in single precision from zero, at twice the speed of double; the
// block sums are then added in double, so the rounding of a single-precision
// sum grows with the block's length, not with the number of rows.
class GramBlocks {
 public:
  explicit GramBlocks(std::int64_t d, bool portable = false);

  // G (d x d, row-major, lower triangle) += the Gram matrix of `count` rows
  // from `rows` (row-major, d columns) less `mean`.
  void add(const float* rows, std::int64_t count, const float* mean, double* G);

 private:
  void pack(const float* rows, std::int64_t depth, const float* mean);

  std::int64_t d_;
  const ProductKernels& kernels_;
  std::int64_t padded_ = 0;
  std::vector<float> packed_, sums_;
};

// The same products on plain arrays, for the tests.
//
// G (d x d, row-major; lower triangle only) += the Gram matrix of `count` rows
// of d columns less `mean`.
void add_gram_block(const float* rows, std::int64_t count, std::int64_t d, const float* mean, double* G,
                    bool portable = false);
// out (d x l, row-major) = X^T Q for X (n x d) and Q (n x l, row-major) taken
// in single precision.
void columns_times(const float* X, std::int64_t n, std::int64_t d, const double* Q, std::int64_t l, float* out,
                   bool portable = false);
// out (count x k, row-major) = (rows - mean) W for `count` rows of d columns
// and W (d x k, row-major) taken in single precision.
void rows_times(const float* rows, std::int64_t count, std::int64_t d, const float* mean, const double* W,
                std::int64_t k, float* out, bool portable = false);

}  // namespace tessel::detail
