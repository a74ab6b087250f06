// The single-precision product kernels of the decompositions: packed panels
// of four-row tiles, compiled for SSE2 and for AVX2, chosen once per product.
#include "linalg/products.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "system/cpu_features.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESSEL_GRAM_AVX2 1
#endif

namespace tessel::detail {

using Index = std::int64_t;

namespace {

using Floats4 = float __attribute__((vector_size(16)));
using Floats8 = float __attribute__((vector_size(32)));  // only operated on in AVX2 functions

// Rows of a block packed at a time: a panel's slice (depth x 16 floats) and a
// tile's row operands then stay in the first-level cache.
constexpr Index gram_depth = 256;
constexpr Index tile_rows = 4;

// One tile of a single-precision product: four output rows against the two
// vectors of columns of a panel, summed over `depth` steps in order. At step
// r the panel holds the tile's columns at jpanel + r * jstride and the four
// row operands are at ivals + r * istride. The running sums are taken from
// `out` (row-major, leading dimension ld) unless `fresh`, and stored back.
template <class V>
__attribute__((always_inline)) inline void product_tile(const float* jpanel, Index jstride, const float* ivals,
                                                        Index istride, Index depth, float* out,
                                                        Index ld, bool fresh) {
  constexpr Index lanes = sizeof(V) / sizeof(float);
  V acc[tile_rows][2];
  for (Index a = 0; a < tile_rows; ++a)
    for (Index v = 0; v < 2; ++v) {
      if (fresh) {
        acc[a][v] = V{};
      } else {
        std::memcpy(&acc[a][v], out + a * ld + v * lanes, sizeof(V));
      }
    }
  for (Index r = 0; r < depth; ++r) {
    V b0, b1;
    std::memcpy(&b0, jpanel + r * jstride, sizeof(V));
    std::memcpy(&b1, jpanel + r * jstride + lanes, sizeof(V));
    const float* s = ivals + r * istride;
    for (Index a = 0; a < tile_rows; ++a) {
      acc[a][0] += s[a] * b0;
      acc[a][1] += s[a] * b1;
    }
  }
  for (Index a = 0; a < tile_rows; ++a)
    for (Index v = 0; v < 2; ++v) std::memcpy(out + a * ld + v * lanes, &acc[a][v], sizeof(V));
}

// All tiles on or below the diagonal for one packed slice of `rows` rows.
template <class V>
__attribute__((always_inline)) inline void gram_slice(const float* packed, Index padded, Index rows,
                                                      float* sums, bool fresh) {
  constexpr Index width = 2 * static_cast<Index>(sizeof(V) / sizeof(float));
  for (Index j0 = 0; j0 < padded; j0 += width) {
    const float* jpanel = packed + j0 * rows;
    for (Index i0 = j0; i0 < padded; i0 += tile_rows) {
      const float* ivals = packed + (i0 / width) * width * rows + i0 % width;
      product_tile<V>(jpanel, width, ivals, width, rows, sums + i0 * padded + j0, padded, fresh);
    }
  }
}

#ifdef TESSEL_GRAM_AVX2
__attribute__((target("avx2"))) void gram_slice_avx2(const float* packed, Index padded, Index rows,
                                                     float* sums, bool fresh) {
  gram_slice<Floats8>(packed, padded, rows, sums, fresh);
}
#endif

void gram_slice_sse(const float* packed, Index padded, Index rows, float* sums, bool fresh) {
  gram_slice<Floats4>(packed, padded, rows, sums, fresh);
}

// Four rows, packed column by column (depth x 4), times every panel of a
// packed matrix (depth x width each, padded_k columns in all): out (4 x
// padded_k, row-major) gets each entry summed over the depth in order.
template <class V>
__attribute__((always_inline)) inline void rows_times_group(const float* group, const float* panels,
                                                            Index depth, Index padded_k, float* out) {
  constexpr Index width = 2 * static_cast<Index>(sizeof(V) / sizeof(float));
  for (Index j0 = 0; j0 < padded_k; j0 += width) {
    product_tile<V>(panels + j0 * depth, width, group, tile_rows, depth, out + j0, padded_k, true);
  }
}

#ifdef TESSEL_GRAM_AVX2
__attribute__((target("avx2"))) void rows_times_group_avx2(const float* group, const float* panels,
                                                           Index depth, Index padded_k, float* out) {
  rows_times_group<Floats8>(group, panels, depth, padded_k, out);
}
#endif

void rows_times_group_sse(const float* group, const float* panels, Index depth, Index padded_k,
                          float* out) {
  rows_times_group<Floats4>(group, panels, depth, padded_k, out);
}

// One packed slice of rows for X^T Q: the slice's columns of X in groups of
// four (depth x 4 each, wpad columns in all) against every panel of Q's slice
// (depth x width each, lpad columns in all); sums (wpad x lpad, row-major)
// are taken up unless `fresh`.
template <class V>
__attribute__((always_inline)) inline void columns_times_slice(const float* xpack, const float* qpack,
                                                               Index depth, Index wpad,
                                                               Index lpad, float* sums, bool fresh) {
  constexpr Index width = 2 * static_cast<Index>(sizeof(V) / sizeof(float));
  for (Index j0 = 0; j0 < lpad; j0 += width)
    for (Index g = 0; g < wpad; g += tile_rows) {
      product_tile<V>(qpack + j0 * depth, width, xpack + g * depth, tile_rows, depth, sums + g * lpad + j0, lpad,
                      fresh);
    }
}

#ifdef TESSEL_GRAM_AVX2
__attribute__((target("avx2"))) void columns_times_slice_avx2(const float* xpack, const float* qpack,
                                                              Index depth, Index wpad,
                                                              Index lpad, float* sums, bool fresh) {
  columns_times_slice<Floats8>(xpack, qpack, depth, wpad, lpad, sums, fresh);
}
#endif

void columns_times_slice_sse(const float* xpack, const float* qpack, Index depth, Index wpad,
                             Index lpad, float* sums, bool fresh) {
  columns_times_slice<Floats4>(xpack, qpack, depth, wpad, lpad, sums, fresh);
}

}  // namespace

// The kernels one product runs with: SSE2, or AVX2 where the processor has it
// and the caller does not ask for the portable ones. `width` is their panel
// width (two vectors of floats).
struct ProductKernels {
  Index width;
  void (*gram_slice)(const float*, Index, Index, float*, bool);
  void (*rows_times_group)(const float*, const float*, Index, Index, float*);
  void (*columns_times_slice)(const float*, const float*, Index, Index, Index, float*, bool);
};

namespace {

const ProductKernels& product_kernels(bool portable) {
  static constexpr ProductKernels sse{8, gram_slice_sse, rows_times_group_sse, columns_times_slice_sse};
#ifdef TESSEL_GRAM_AVX2
  static constexpr ProductKernels avx2{16, gram_slice_avx2, rows_times_group_avx2, columns_times_slice_avx2};
  if (!portable && detail::have_avx2()) return avx2;
#else
  (void)portable;
#endif
  return sse;
}

}  // namespace

RowsTimes::RowsTimes(const double* W, Index d, Index k, bool portable)
    : d_(d), k_(k), kernels_(product_kernels(portable)) {
  const Index width = kernels_.width;
  padded_k_ = (k_ + width - 1) / width * width;
  // Panel-major: column j of W's row c at (j / width) * width * d + c * width + j % width.
  panels_.assign(static_cast<std::size_t>(d_ * padded_k_), 0.0f);
  for (Index j = 0; j < k_; ++j)
    for (Index c = 0; c < d_; ++c) {
      panels_[static_cast<std::size_t>((j / width) * width * d_ + c * width + j % width)] =
          static_cast<float>(W[j * d_ + c]);
    }
}

void RowsTimes::multiply(const float* rows, Index count, const float* mean, float* out) const {
  std::vector<float> group(static_cast<std::size_t>(d_ * tile_rows));
  std::vector<float> tile(static_cast<std::size_t>(tile_rows * padded_k_));
  for (Index r0 = 0; r0 < count; r0 += tile_rows) {
    const Index m = std::min(tile_rows, count - r0);
    for (Index c = 0; c < d_; ++c)
      for (Index a = 0; a < tile_rows; ++a) {
        group[static_cast<std::size_t>(c * tile_rows + a)] = a < m ? rows[(r0 + a) * d_ + c] - mean[c] : 0.0f;
      }
    kernels_.rows_times_group(group.data(), panels_.data(), d_, padded_k_, tile.data());
    for (Index a = 0; a < m; ++a) {
      std::memcpy(out + (r0 + a) * k_, tile.data() + a * padded_k_, sizeof(float) * static_cast<std::size_t>(k_));
    }
  }
}

void columns_block_times(const float* X, Index n, Index d, Index c0, Index w, const float* Q, Index l, float* out,
                         bool portable) {
  const ProductKernels& kernels = product_kernels(portable);
  const Index width = kernels.width;
  const Index wpad = (w + tile_rows - 1) / tile_rows * tile_rows, lpad = (l + width - 1) / width * width;
  std::vector<float> xpack(static_cast<std::size_t>(wpad * gram_depth));
  std::vector<float> qpack(static_cast<std::size_t>(lpad * gram_depth));
  std::vector<float> sums(static_cast<std::size_t>(wpad * lpad), 0.0f);
  for (Index r0 = 0; r0 < n; r0 += gram_depth) {
    const Index depth = std::min(gram_depth, n - r0);
    // Group g of four columns: column c0 + g + a of row r0 + r at g * depth + r * 4 + a.
    for (Index g = 0; g < wpad; g += tile_rows)
      for (Index r = 0; r < depth; ++r)
        for (Index a = 0; a < tile_rows; ++a) {
          xpack[static_cast<std::size_t>(g * depth + r * tile_rows + a)] =
              g + a < w ? X[(r0 + r) * d + c0 + g + a] : 0.0f;
        }
    // Panel of `width` columns of Q: column j0 + v of row r0 + r at j0 * depth + r * width + v.
    for (Index j0 = 0; j0 < lpad; j0 += width)
      for (Index r = 0; r < depth; ++r)
        for (Index v = 0; v < width; ++v) {
          qpack[static_cast<std::size_t>(j0 * depth + r * width + v)] = j0 + v < l ? Q[(r0 + r) * l + j0 + v] : 0.0f;
        }
    kernels.columns_times_slice(xpack.data(), qpack.data(), depth, wpad, lpad, sums.data(), r0 == 0);
  }
  for (Index c = 0; c < w; ++c)
    std::memcpy(out + c * l, sums.data() + c * lpad, sizeof(float) * static_cast<std::size_t>(l));
}

GramBlocks::GramBlocks(Index d, bool portable) : d_(d), kernels_(product_kernels(portable)) {
  padded_ = (d + kernels_.width - 1) / kernels_.width * kernels_.width;
  packed_.resize(static_cast<std::size_t>(padded_ * gram_depth));
  sums_.resize(static_cast<std::size_t>(padded_ * padded_));
}

void GramBlocks::add(const float* rows, Index count, const float* mean, double* G) {
  for (Index r0 = 0; r0 < count; r0 += gram_depth) {
    const Index depth = std::min(gram_depth, count - r0);
    pack(rows + r0 * d_, depth, mean);
    kernels_.gram_slice(packed_.data(), padded_, depth, sums_.data(), r0 == 0);
  }
  for (Index i = 0; i < d_; ++i)
    for (Index j = 0; j <= i; ++j) G[i * d_ + j] += static_cast<double>(sums_[i * padded_ + j]);
}

// Panel-major copy of `depth` rows: column c of row r at
// (c / width) * width * depth + r * width + c % width, zero past d.
void GramBlocks::pack(const float* rows, Index depth, const float* mean) {
  const Index width = kernels_.width;
  for (Index j0 = 0; j0 < padded_; j0 += width) {
    float* panel = packed_.data() + j0 * depth;
    const Index used = std::min(width, d_ - j0);
    for (Index r = 0; r < depth; ++r) {
      const float* src = rows + r * d_ + j0;
      float* dst = panel + r * width;
      for (Index c = 0; c < used; ++c) dst[c] = src[c] - mean[j0 + c];
      for (Index c = used; c < width; ++c) dst[c] = 0.0f;
    }
  }
}

void add_gram_block(const float* rows, Index count, Index d, const float* mean, double* G, bool portable) {
  GramBlocks(d, portable).add(rows, count, mean, G);
}

void columns_times(const float* X, Index n, Index d, const double* Q, Index l, float* out, bool portable) {
  std::vector<float> Qf(static_cast<std::size_t>(n * l));
  for (std::size_t e = 0; e < Qf.size(); ++e) Qf[e] = static_cast<float>(Q[e]);
  columns_block_times(X, n, d, 0, d, Qf.data(), l, out, portable);
}

void rows_times(const float* rows, Index count, Index d, const float* mean, const double* W, Index k, float* out,
                bool portable) {
  // W arrives row-major; the product takes it column-major.
  std::vector<double> by_column(static_cast<std::size_t>(d * k));
  for (Index c = 0; c < d; ++c)
    for (Index j = 0; j < k; ++j) by_column[static_cast<std::size_t>(j * d + c)] = W[c * k + j];
  RowsTimes(by_column.data(), d, k, portable).multiply(rows, count, mean, out);
}

}  // namespace tessel::detail
