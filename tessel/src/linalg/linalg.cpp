// Principal components for the initial layout and the truncated SVD of wide data.
//
// Reproducibility: Eigen's own threading is switched off here and the work is
// split into fixed pieces run through parallel_for, every output entry being
// computed by one piece in one order. The large products (the Gram matrix, the
// scores, the randomised solver's products) are the library's own kernels
// (linalg/products.*), whose sums have one order on every processor. Eigen's remaining products (the QR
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
#include "linalg/products.hpp"
#include "system/parallel.hpp"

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
    detail::GramBlocks blocks(d);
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
  const detail::RowsTimes product(W.data(), W.rows(), W.cols());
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
    detail::columns_block_times(A.X.data(), n, d, c0, width, Qf.data(), Q.cols(), part.data());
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
  const detail::RowsTimes product(V.data(), V.rows(), V.cols());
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

}  // namespace detail

}  // namespace tessel
