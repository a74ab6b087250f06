// Principal components for the initial layout and the truncated SVD of wide data.
#include <Eigen/Dense>

#include <cmath>
#include <stdexcept>
#include <string>

#include <tessel/tessel.hpp>

namespace tessel {

namespace {
using RowMajorD = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Makes each column's entry of largest absolute value positive, so the
// components have one fixed sign whatever the solver returns.
void fix_signs(Eigen::MatrixXd& loadings) {
  for (Eigen::Index c = 0; c < loadings.cols(); ++c) {
    Eigen::Index arg = 0;
    loadings.col(c).cwiseAbs().maxCoeff(&arg);
    if (loadings(arg, c) < 0) loadings.col(c) *= -1.0;
  }
}
}  // namespace

// Exact method: eigenvectors of the d x d covariance. Fine for the narrow data
// that reaches the initial layout after preprocessing.
FloatMatrix pca_scores(const FloatMatrix& X, int k, std::optional<std::int64_t> /*seed*/) {
  const auto n = static_cast<Eigen::Index>(X.rows());
  const auto d = static_cast<Eigen::Index>(X.cols());
  if (k < 1 || k > d || k > n) {
    throw std::invalid_argument("Cannot compute " + std::to_string(k) + " principal components of a " +
                                std::to_string(n) + " x " + std::to_string(d) + " matrix");
  }
  Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> Xf(X.data(), n, d);
  RowMajorD Xc = Xf.cast<double>();
  const Eigen::RowVectorXd mean = Xc.colwise().mean();
  Xc.rowwise() -= mean;
  const Eigen::MatrixXd cov = (Xc.transpose() * Xc) / static_cast<double>(n > 1 ? n - 1 : 1);
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(cov);
  Eigen::MatrixXd loadings(d, k);
  for (int c = 0; c < k; ++c) loadings.col(c) = solver.eigenvectors().col(d - 1 - c);
  fix_signs(loadings);
  const Eigen::MatrixXd scores = Xc * loadings;
  FloatMatrix out(static_cast<std::size_t>(n), static_cast<std::size_t>(k));
  for (Eigen::Index i = 0; i < n; ++i)
    for (int c = 0; c < k; ++c) out(static_cast<std::size_t>(i), static_cast<std::size_t>(c)) =
        static_cast<float>(scores(i, c));
  return out;
}

FloatMatrix truncated_svd_scores(const FloatMatrix& /*X*/, int /*k*/, std::int64_t /*seed*/) {
  throw std::logic_error("truncated_svd_scores: the truncated SVD is not built yet");
}

}  // namespace tessel
