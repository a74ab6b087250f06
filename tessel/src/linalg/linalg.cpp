// Principal components for the initial layout and the truncated SVD of wide data.
//
// Reproducibility: Eigen's own threading is switched off here and the work is
// split into fixed pieces run through parallel_for, every output entry being
// computed by one piece in one order. The large products (the Gram matrix, the
// scores, the randomised solver's products) are this file's own kernels, whose
// sums have one order on every processor. Eigen's remaining products (the QR
// factorisations, the small decompositions) split their inner dimension by
// cache-size-dependent blocks, so the cache sizes are pinned: results then
// depend neither on the thread count nor on the machine.
#define EIGEN_DONT_PARALLELIZE
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <tessel/tessel.hpp>

#include "linalg/linalg.hpp"
#include "system/cpu_features.hpp"
#include "system/parallel.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESSEL_GRAM_AVX2 1
#endif

namespace tessel {

namespace {
using MatD = Eigen::MatrixXd;
using RowF = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MapRowF = Eigen::Map<const RowF>;

// Up to this many columns the d x d Gram matrix is formed and decomposed
// exactly; wider data goes through the randomised solver.
constexpr Eigen::Index exact_max_cols = 1000;
constexpr Eigen::Index row_block = 1024;
constexpr Eigen::Index col_block = 128;
// Partial Gram matrices, a fixed number whatever the thread count, added in order.
constexpr Eigen::Index gram_chunks = 8;
// Randomised solver: extra directions beyond k and subspace iterations; enough
// for the leading components of data whose spectrum decays.
constexpr Eigen::Index oversampling = 20;
constexpr int power_iterations = 5;

void pin_blocking() {
  static const bool pinned = [] {
    Eigen::setCpuCacheSizes(32 * 1024, 256 * 1024, 2 * 1024 * 1024);
    return true;
  }();
  (void)pinned;
}

std::int64_t n_blocks(Eigen::Index total, Eigen::Index block) { return (total + block - 1) / block; }

// Makes each column's entry of largest absolute value positive, so the
// components have one fixed sign whatever the solver returns.
void fix_signs(MatD& loadings) {
  for (Eigen::Index c = 0; c < loadings.cols(); ++c) {
    Eigen::Index arg = 0;
    loadings.col(c).cwiseAbs().maxCoeff(&arg);
    if (loadings(arg, c) < 0) loadings.col(c) *= -1.0;
  }
}

// (X - 1 mean) as seen by the solvers; mean is a row of d values (zeros when
// the caller centred X already).
struct Centred {
  const FloatMatrix& X;
  Eigen::RowVectorXd mean;
  Eigen::Index n() const { return static_cast<Eigen::Index>(X.rows()); }
  Eigen::Index d() const { return static_cast<Eigen::Index>(X.cols()); }
  MapRowF rows(Eigen::Index r0, Eigen::Index count) const { return MapRowF(X.data() + r0 * d(), count, d()); }
};

using Floats4 = float __attribute__((vector_size(16)));
using Floats8 = float __attribute__((vector_size(32)));  // only operated on in AVX2 functions

// Rows of a block packed at a time: a panel's slice (depth x 16 floats) and a
// tile's row operands then stay in the first-level cache.
constexpr Eigen::Index gram_depth = 256;
constexpr Eigen::Index tile_rows = 4;

// One tile of a single-precision product: four output rows against the two
// vectors of columns of a panel, summed over `depth` steps in order. At step
// r the panel holds the tile's columns at jpanel + r * jstride and the four
// row operands are at ivals + r * istride. The running sums are taken from
// `out` (row-major, leading dimension ld) unless `fresh`, and stored back.
template <class V>
__attribute__((always_inline)) inline void product_tile(const float* jpanel, Eigen::Index jstride, const float* ivals,
                                                        Eigen::Index istride, Eigen::Index depth, float* out,
                                                        Eigen::Index ld, bool fresh) {
  constexpr Eigen::Index lanes = sizeof(V) / sizeof(float);
  V acc[tile_rows][2];
  for (Eigen::Index a = 0; a < tile_rows; ++a)
    for (Eigen::Index v = 0; v < 2; ++v) {
      if (fresh) {
        acc[a][v] = V{};
      } else {
        std::memcpy(&acc[a][v], out + a * ld + v * lanes, sizeof(V));
      }
    }
  for (Eigen::Index r = 0; r < depth; ++r) {
    V b0, b1;
    std::memcpy(&b0, jpanel + r * jstride, sizeof(V));
    std::memcpy(&b1, jpanel + r * jstride + lanes, sizeof(V));
    const float* s = ivals + r * istride;
    for (Eigen::Index a = 0; a < tile_rows; ++a) {
      acc[a][0] += s[a] * b0;
      acc[a][1] += s[a] * b1;
    }
  }
  for (Eigen::Index a = 0; a < tile_rows; ++a)
    for (Eigen::Index v = 0; v < 2; ++v) std::memcpy(out + a * ld + v * lanes, &acc[a][v], sizeof(V));
}

// All tiles on or below the diagonal for one packed slice of `rows` rows.
template <class V>
__attribute__((always_inline)) inline void gram_slice(const float* packed, Eigen::Index padded, Eigen::Index rows,
                                                      float* sums, bool fresh) {
  constexpr Eigen::Index width = 2 * static_cast<Eigen::Index>(sizeof(V) / sizeof(float));
  for (Eigen::Index j0 = 0; j0 < padded; j0 += width) {
    const float* jpanel = packed + j0 * rows;
    for (Eigen::Index i0 = j0; i0 < padded; i0 += tile_rows) {
      const float* ivals = packed + (i0 / width) * width * rows + i0 % width;
      product_tile<V>(jpanel, width, ivals, width, rows, sums + i0 * padded + j0, padded, fresh);
    }
  }
}

#ifdef TESSEL_GRAM_AVX2
__attribute__((target("avx2"))) void gram_slice_avx2(const float* packed, Eigen::Index padded, Eigen::Index rows,
                                                     float* sums, bool fresh) {
  gram_slice<Floats8>(packed, padded, rows, sums, fresh);
}
#endif

void gram_slice_sse(const float* packed, Eigen::Index padded, Eigen::Index rows, float* sums, bool fresh) {
  gram_slice<Floats4>(packed, padded, rows, sums, fresh);
}

// Four rows, packed column by column (depth x 4), times every panel of a
// packed matrix (depth x width each, padded_k columns in all): out (4 x
// padded_k, row-major) gets each entry summed over the depth in order.
template <class V>
__attribute__((always_inline)) inline void rows_times_group(const float* group, const float* panels,
                                                            Eigen::Index depth, Eigen::Index padded_k, float* out) {
  constexpr Eigen::Index width = 2 * static_cast<Eigen::Index>(sizeof(V) / sizeof(float));
  for (Eigen::Index j0 = 0; j0 < padded_k; j0 += width) {
    product_tile<V>(panels + j0 * depth, width, group, tile_rows, depth, out + j0, padded_k, true);
  }
}

#ifdef TESSEL_GRAM_AVX2
__attribute__((target("avx2"))) void rows_times_group_avx2(const float* group, const float* panels,
                                                           Eigen::Index depth, Eigen::Index padded_k, float* out) {
  rows_times_group<Floats8>(group, panels, depth, padded_k, out);
}
#endif

void rows_times_group_sse(const float* group, const float* panels, Eigen::Index depth, Eigen::Index padded_k,
                          float* out) {
  rows_times_group<Floats4>(group, panels, depth, padded_k, out);
}

// One packed slice of rows for X^T Q: the slice's columns of X in groups of
// four (depth x 4 each, wpad columns in all) against every panel of Q's slice
// (depth x width each, lpad columns in all); sums (wpad x lpad, row-major)
// are taken up unless `fresh`.
template <class V>
__attribute__((always_inline)) inline void columns_times_slice(const float* xpack, const float* qpack,
                                                               Eigen::Index depth, Eigen::Index wpad,
                                                               Eigen::Index lpad, float* sums, bool fresh) {
  constexpr Eigen::Index width = 2 * static_cast<Eigen::Index>(sizeof(V) / sizeof(float));
  for (Eigen::Index j0 = 0; j0 < lpad; j0 += width)
    for (Eigen::Index g = 0; g < wpad; g += tile_rows) {
      product_tile<V>(qpack + j0 * depth, width, xpack + g * depth, tile_rows, depth, sums + g * lpad + j0, lpad,
                      fresh);
    }
}

#ifdef TESSEL_GRAM_AVX2
__attribute__((target("avx2"))) void columns_times_slice_avx2(const float* xpack, const float* qpack,
                                                              Eigen::Index depth, Eigen::Index wpad,
                                                              Eigen::Index lpad, float* sums, bool fresh) {
  columns_times_slice<Floats8>(xpack, qpack, depth, wpad, lpad, sums, fresh);
}
#endif

void columns_times_slice_sse(const float* xpack, const float* qpack, Eigen::Index depth, Eigen::Index wpad,
                             Eigen::Index lpad, float* sums, bool fresh) {
  columns_times_slice<Floats4>(xpack, qpack, depth, wpad, lpad, sums, fresh);
}

// The kernels one product runs with: SSE2, or AVX2 where the processor has it
// and the caller does not ask for the portable ones. `width` is their panel
// width (two vectors of floats).
struct ProductKernels {
  Eigen::Index width;
  void (*gram_slice)(const float*, Eigen::Index, Eigen::Index, float*, bool);
  void (*rows_times_group)(const float*, const float*, Eigen::Index, Eigen::Index, float*);
  void (*columns_times_slice)(const float*, const float*, Eigen::Index, Eigen::Index, Eigen::Index, float*, bool);
};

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

// (rows - mean) W for blocks of rows, W (d x k) taken in single precision.
// Each entry is summed over the d columns in order, in single precision from
// zero (no fused multiply-add); the vectors run across W's columns, so the
// SSE2 and AVX2 kernels give the same bits.
class RowsTimes {
 public:
  explicit RowsTimes(const MatD& W, bool portable = false)
      : d_(W.rows()), k_(W.cols()), kernels_(product_kernels(portable)) {
    const Eigen::Index width = kernels_.width;
    padded_k_ = (k_ + width - 1) / width * width;
    // Panel-major: column j of W's row c at (j / width) * width * d + c * width + j % width.
    panels_.assign(static_cast<std::size_t>(d_ * padded_k_), 0.0f);
    for (Eigen::Index j = 0; j < k_; ++j)
      for (Eigen::Index c = 0; c < d_; ++c) {
        panels_[static_cast<std::size_t>((j / width) * width * d_ + c * width + j % width)] =
            static_cast<float>(W(c, j));
      }
  }

  // out (count x k, row-major) = (rows - mean) W for `count` rows of d columns.
  void multiply(const float* rows, Eigen::Index count, const float* mean, float* out) const {
    std::vector<float> group(static_cast<std::size_t>(d_ * tile_rows));
    std::vector<float> tile(static_cast<std::size_t>(tile_rows * padded_k_));
    for (Eigen::Index r0 = 0; r0 < count; r0 += tile_rows) {
      const Eigen::Index m = std::min(tile_rows, count - r0);
      for (Eigen::Index c = 0; c < d_; ++c)
        for (Eigen::Index a = 0; a < tile_rows; ++a) {
          group[static_cast<std::size_t>(c * tile_rows + a)] = a < m ? rows[(r0 + a) * d_ + c] - mean[c] : 0.0f;
        }
      kernels_.rows_times_group(group.data(), panels_.data(), d_, padded_k_, tile.data());
      for (Eigen::Index a = 0; a < m; ++a) {
        std::memcpy(out + (r0 + a) * k_, tile.data() + a * padded_k_, sizeof(float) * static_cast<std::size_t>(k_));
      }
    }
  }

 private:
  Eigen::Index d_, k_;
  const ProductKernels& kernels_;
  Eigen::Index padded_k_ = 0;
  std::vector<float> panels_;
};

// out (w x l, row-major) = X[:, c0 .. c0 + w)^T Q over all n rows of X (n x d)
// and Q (n x l, row-major, single precision). Each entry is summed over the
// rows in order, in single precision from zero; the vectors run across Q's
// columns, so the SSE2 and AVX2 kernels give the same bits.
void columns_times(const float* X, Eigen::Index n, Eigen::Index d, Eigen::Index c0, Eigen::Index w, const float* Q,
                   Eigen::Index l, float* out, bool portable = false) {
  const ProductKernels& kernels = product_kernels(portable);
  const Eigen::Index width = kernels.width;
  const Eigen::Index wpad = (w + tile_rows - 1) / tile_rows * tile_rows, lpad = (l + width - 1) / width * width;
  std::vector<float> xpack(static_cast<std::size_t>(wpad * gram_depth));
  std::vector<float> qpack(static_cast<std::size_t>(lpad * gram_depth));
  std::vector<float> sums(static_cast<std::size_t>(wpad * lpad), 0.0f);
  for (Eigen::Index r0 = 0; r0 < n; r0 += gram_depth) {
    const Eigen::Index depth = std::min(gram_depth, n - r0);
    // Group g of four columns: column c0 + g + a of row r0 + r at g * depth + r * 4 + a.
    for (Eigen::Index g = 0; g < wpad; g += tile_rows)
      for (Eigen::Index r = 0; r < depth; ++r)
        for (Eigen::Index a = 0; a < tile_rows; ++a) {
          xpack[static_cast<std::size_t>(g * depth + r * tile_rows + a)] =
              g + a < w ? X[(r0 + r) * d + c0 + g + a] : 0.0f;
        }
    // Panel of `width` columns of Q: column j0 + v of row r0 + r at j0 * depth + r * width + v.
    for (Eigen::Index j0 = 0; j0 < lpad; j0 += width)
      for (Eigen::Index r = 0; r < depth; ++r)
        for (Eigen::Index v = 0; v < width; ++v) {
          qpack[static_cast<std::size_t>(j0 * depth + r * width + v)] = j0 + v < l ? Q[(r0 + r) * l + j0 + v] : 0.0f;
        }
    kernels.columns_times_slice(xpack.data(), qpack.data(), depth, wpad, lpad, sums.data(), r0 == 0);
  }
  for (Eigen::Index c = 0; c < w; ++c)
    std::memcpy(out + c * l, sums.data() + c * lpad, sizeof(float) * static_cast<std::size_t>(l));
}

// Adds blocks' Gram matrices to a double-precision lower triangle.
//
// Each entry of a block's matrix is the sum of its products over the block's
// rows, added in row order in single precision from zero (no fused
// multiply-add), at twice the speed of double; the block sums are then added
// in double, so the rounding of a single-precision sum grows with the block's
// length, not with n. The vectors run across the output's columns, never
// along a sum, so every lane does the scalar sum: the SSE2 and AVX2 kernels
// give the same bits.
class GramBlocks {
 public:
  explicit GramBlocks(Eigen::Index d, bool portable = false)
      : d_(d), kernels_(product_kernels(portable)) {
    padded_ = (d + kernels_.width - 1) / kernels_.width * kernels_.width;
    packed_.resize(static_cast<std::size_t>(padded_ * gram_depth));
    sums_.resize(static_cast<std::size_t>(padded_ * padded_));
  }

  // G (d x d, row-major, lower triangle) += the Gram matrix of `count` rows
  // from `rows` (row-major, d columns) less `mean`.
  void add(const float* rows, Eigen::Index count, const float* mean, double* G) {
    for (Eigen::Index r0 = 0; r0 < count; r0 += gram_depth) {
      const Eigen::Index depth = std::min(gram_depth, count - r0);
      pack(rows + r0 * d_, depth, mean);
      kernels_.gram_slice(packed_.data(), padded_, depth, sums_.data(), r0 == 0);
    }
    for (Eigen::Index i = 0; i < d_; ++i)
      for (Eigen::Index j = 0; j <= i; ++j) G[i * d_ + j] += static_cast<double>(sums_[i * padded_ + j]);
  }

 private:
  // Panel-major copy of `depth` rows: column c of row r at
  // (c / width) * width * depth + r * width + c % width, zero past d.
  void pack(const float* rows, Eigen::Index depth, const float* mean) {
    const Eigen::Index width = kernels_.width;
    for (Eigen::Index j0 = 0; j0 < padded_; j0 += width) {
      float* panel = packed_.data() + j0 * depth;
      const Eigen::Index used = std::min(width, d_ - j0);
      for (Eigen::Index r = 0; r < depth; ++r) {
        const float* src = rows + r * d_ + j0;
        float* dst = panel + r * width;
        for (Eigen::Index c = 0; c < used; ++c) dst[c] = src[c] - mean[j0 + c];
        for (Eigen::Index c = used; c < width; ++c) dst[c] = 0.0f;
      }
    }
  }

  Eigen::Index d_;
  const ProductKernels& kernels_;
  Eigen::Index padded_ = 0;
  std::vector<float> packed_, sums_;
};

// Lower triangle of (X - 1 mean)^T (X - 1 mean), from blocks of at most
// row_block rows in a fixed number of chunks added in order.
MatD centred_gram(const Centred& A) {
  const Eigen::Index n = A.n(), d = A.d();
  const Eigen::Index chunks = std::min<Eigen::Index>(gram_chunks, n_blocks(n, row_block));
  const Eigen::RowVectorXf meanf = A.mean.cast<float>();
  std::vector<std::vector<double>> partial(static_cast<std::size_t>(chunks));
  parallel_for(chunks, [&](std::int64_t c) {
    std::vector<double>& G = partial[static_cast<std::size_t>(c)];
    G.assign(static_cast<std::size_t>(d * d), 0.0);
    GramBlocks blocks(d);
    const Eigen::Index begin = n * c / chunks, end = n * (c + 1) / chunks;
    for (Eigen::Index r = begin; r < end; r += row_block) {
      blocks.add(A.X.data() + r * d, std::min(row_block, end - r), meanf.data(), G.data());
    }
  });
  MatD G = MatD::Zero(d, d);
  for (Eigen::Index i = 0; i < d; ++i)
    for (Eigen::Index j = 0; j <= i; ++j) {
      double sum = partial[0][static_cast<std::size_t>(i * d + j)];
      for (std::size_t c = 1; c < partial.size(); ++c) sum += partial[c][static_cast<std::size_t>(i * d + j)];
      G(i, j) = sum;
    }
  return G;
}

// (X - 1 mean) W, n x l: single-precision products per fixed block of rows.
MatD times(const Centred& A, const MatD& W) {
  const Eigen::Index n = A.n(), l = W.cols();
  const RowsTimes product(W);
  const Eigen::RowVectorXf meanf = A.mean.cast<float>();
  MatD Y(n, l);
  parallel_for(n_blocks(n, row_block), [&](std::int64_t b) {
    const Eigen::Index r0 = b * row_block, count = std::min(row_block, n - r0);
    RowF block(count, l);
    product.multiply(A.X.data() + r0 * A.d(), count, meanf.data(), block.data());
    Y.middleRows(r0, count) = block.cast<double>();
  });
  return Y;
}

// (X - 1 mean)^T Q, d x l: single-precision products per fixed block of columns.
MatD times_transposed(const Centred& A, const MatD& Q) {
  const Eigen::Index n = A.n(), d = A.d();
  const RowF Qf = Q.cast<float>();
  const Eigen::RowVectorXd q_sums = Q.colwise().sum();
  MatD Z(d, Q.cols());
  parallel_for(n_blocks(d, col_block), [&](std::int64_t b) {
    const Eigen::Index c0 = b * col_block, width = std::min(col_block, d - c0);
    RowF part(width, Q.cols());
    columns_times(A.X.data(), n, d, c0, width, Qf.data(), Q.cols(), part.data());
    Z.middleRows(c0, width) = part.cast<double>() - A.mean.segment(c0, width).transpose() * q_sums;
  });
  return Z;
}

MatD orthonormal(const MatD& M) {
  Eigen::HouseholderQR<MatD> qr(M);
  return qr.householderQ() * MatD::Identity(M.rows(), M.cols());
}

// Scores (X - 1 mean) V in single precision, n x k.
FloatMatrix project(const Centred& A, const MatD& V) {
  const Eigen::Index n = A.n(), k = V.cols();
  const RowsTimes product(V);
  const Eigen::RowVectorXf meanf = A.mean.cast<float>();
  FloatMatrix out(static_cast<std::size_t>(n), static_cast<std::size_t>(k));
  parallel_for(n_blocks(n, row_block), [&](std::int64_t b) {
    const Eigen::Index r0 = b * row_block, count = std::min(row_block, n - r0);
    product.multiply(A.X.data() + r0 * A.d(), count, meanf.data(), out.data() + r0 * k);
  });
  return out;
}

// Leading k right singular vectors from the exact d x d Gram matrix.
MatD exact_loadings(const Centred& A, Eigen::Index k) {
  const Eigen::Index d = A.d();
  Eigen::SelfAdjointEigenSolver<MatD> solver(centred_gram(A));
  if (solver.info() != Eigen::Success) throw std::runtime_error("The eigen decomposition of the Gram matrix failed");
  MatD V(d, k);
  for (Eigen::Index c = 0; c < k; ++c) V.col(c) = solver.eigenvectors().col(d - 1 - c);
  return V;
}

// Leading k right singular vectors by randomised subspace iteration: only
// n x l and d x l matrices are formed (l = k + oversampling).
MatD randomized_loadings(const Centred& A, Eigen::Index k, std::uint64_t seed) {
  const Eigen::Index d = A.d();
  const Eigen::Index l = std::min({k + oversampling, A.n(), d});
  Rng rng(seed);
  MatD omega(d, l);
  for (Eigen::Index i = 0; i < d; ++i)
    for (Eigen::Index j = 0; j < l; ++j) omega(i, j) = rng.normal();
  MatD Q = orthonormal(times(A, omega));
  for (int it = 0; it < power_iterations; ++it) Q = orthonormal(times(A, orthonormal(times_transposed(A, Q))));
  // A^T Q = U S W^T, so A ~ Q W S U^T and U holds the right singular vectors.
  Eigen::BDCSVD<MatD> svd(times_transposed(A, Q), Eigen::ComputeThinU);
  return svd.matrixU().leftCols(k);
}

// `components`, when given, receives the loadings the scores were projected
// on, d x k in single precision as the projection used them.
FloatMatrix component_scores(const Centred& A, int k, std::uint64_t seed, const char* what,
                             FloatMatrix* components = nullptr) {
  const Eigen::Index n = A.n(), d = A.d();
  if (k < 1 || k > d || k > n) {
    throw std::invalid_argument(std::string("Cannot compute ") + std::to_string(k) + " " + what + " of a " +
                                std::to_string(n) + " x " + std::to_string(d) + " matrix");
  }
  pin_blocking();
  MatD V = d <= exact_max_cols ? exact_loadings(A, k) : randomized_loadings(A, k, seed);
  fix_signs(V);
  if (components != nullptr) {
    *components = FloatMatrix(static_cast<std::size_t>(d), static_cast<std::size_t>(k));
    Eigen::Map<RowF>(components->data(), d, k) = V.cast<float>();
  }
  return project(A, V);
}

}  // namespace

FloatMatrix pca_scores(const FloatMatrix& X, int k, std::optional<std::int64_t> seed) {
  Centred A{X, Eigen::RowVectorXd::Zero(static_cast<Eigen::Index>(X.cols()))};
  if (X.rows() > 0) {
    Eigen::RowVectorXd sum = Eigen::RowVectorXd::Zero(A.d());
    for (Eigen::Index r = 0; r < A.n(); r += row_block) {
      sum += A.rows(r, std::min(row_block, A.n() - r)).cast<double>().colwise().sum();
    }
    A.mean = sum / static_cast<double>(A.n());
  }
  const std::uint64_t s = seed ? static_cast<std::uint64_t>(*seed) : thread_rng().next();
  return component_scores(A, k, s, "principal components");
}

FloatMatrix truncated_svd_scores(const FloatMatrix& X, int k, std::int64_t seed) {
  const Centred A{X, Eigen::RowVectorXd::Zero(static_cast<Eigen::Index>(X.cols()))};
  return component_scores(A, k, static_cast<std::uint64_t>(seed), "truncated SVD components");
}

namespace detail {

FloatMatrix truncated_svd_scores(const FloatMatrix& X, int k, std::int64_t seed, FloatMatrix& components) {
  const Centred A{X, Eigen::RowVectorXd::Zero(static_cast<Eigen::Index>(X.cols()))};
  return component_scores(A, k, static_cast<std::uint64_t>(seed), "truncated SVD components", &components);
}

void add_gram_block(const float* rows, std::int64_t count, std::int64_t d, const float* mean, double* G,
                    bool portable) {
  GramBlocks(d, portable).add(rows, count, mean, G);
}

void columns_times(const float* X, std::int64_t n, std::int64_t d, const double* Q, std::int64_t l, float* out,
                   bool portable) {
  const RowF Qf = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(Q, n, l)
                      .cast<float>();
  tessel::columns_times(X, n, d, 0, d, Qf.data(), l, out, portable);
}

void rows_times(const float* rows, std::int64_t count, std::int64_t d, const float* mean, const double* W,
                std::int64_t k, float* out, bool portable) {
  const MatD Wd = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(W, d, k);
  RowsTimes(Wd, portable).multiply(rows, count, mean, out);
}

}  // namespace detail

}  // namespace tessel
