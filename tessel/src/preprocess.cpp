// Preparation of the data before the neighbour search: min/max normalisation
// with column centring, or, for wide data, reduction to the leading
// truncated-SVD component scores.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <tessel/tessel.hpp>

#include "metric.hpp"
#include "neighbor_pairs.hpp"
#include "parallel.hpp"

namespace tessel {

namespace {

constexpr std::size_t reduced_dim = 100;

// Column means, accumulated in double over fixed blocks of rows that are then
// added in block order, so the means do not depend on the thread count and do
// not drift on millions of rows as a single-precision running sum would.
std::vector<float> column_means(const FloatMatrix& X) {
  const std::size_t n = X.rows(), d = X.cols();
  constexpr std::size_t block = 8192;
  const std::size_t n_blocks = (n + block - 1) / block;
  std::vector<double> partial(n_blocks * d, 0.0);
  parallel_for(static_cast<std::int64_t>(n_blocks), [&](std::int64_t b) {
    double* sum = partial.data() + static_cast<std::size_t>(b) * d;
    const std::size_t end = std::min(n, static_cast<std::size_t>(b + 1) * block);
    for (std::size_t i = static_cast<std::size_t>(b) * block; i < end; ++i) {
      const float* row = X.data() + i * d;
      for (std::size_t c = 0; c < d; ++c) sum[c] += row[c];
    }
  });
  std::vector<float> means(d);
  for (std::size_t c = 0; c < d; ++c) {
    double total = 0.0;
    for (std::size_t b = 0; b < n_blocks; ++b) total += partial[b * d + c];
    means[c] = static_cast<float>(total / static_cast<double>(n));
  }
  return means;
}

void subtract_column_means(FloatMatrix& X) {
  const std::vector<float> means = column_means(X);
  const std::size_t d = X.cols();
  parallel_for(static_cast<std::int64_t>(X.rows()), [&](std::int64_t i) {
    float* row = X.data() + static_cast<std::size_t>(i) * d;
    for (std::size_t c = 0; c < d; ++c) row[c] -= means[c];
  });
}

}  // namespace

bool preprocess(FloatMatrix& X, const std::string& distance, bool apply_pca, std::int64_t seed, bool verbose,
                bool from_sample_pairs) {
  // Hamming compares raw values; any rescaling would change which differ.
  if (detail::find_metric(distance) == detail::Metric::hamming) return false;
  if (X.rows() == 0 || X.cols() == 0) {
    throw std::invalid_argument("Cannot preprocess an empty data matrix (" + std::to_string(X.rows()) + " x " +
                                std::to_string(X.cols()) + ")");
  }
  detail::check_finite(X);

  if (X.cols() > reduced_dim && apply_pca) {
    subtract_column_means(X);
    // With fewer points than 100 the decomposition yields at most as many
    // components as there are points (or columns); the data then keeps that many.
    const std::size_t k = std::min({reduced_dim, X.rows(), X.cols()});
    X = truncated_svd_scores(X, static_cast<int>(k), seed);
    if (verbose) {
      if (from_sample_pairs) {
        std::cout << "applied PCA" << std::endl;
      } else {
        std::cout << "Applied PCA, the dimensionality becomes " << k << std::endl;
      }
    }
    return true;
  }

  auto& v = X.values();
  const float lowest = *std::min_element(v.begin(), v.end());
  for (float& x : v) x -= lowest;
  const float highest = *std::max_element(v.begin(), v.end());
  if (!(highest > 0.0f)) {
    throw std::invalid_argument("Cannot normalise the data: all " + std::to_string(v.size()) +
                                " entries are equal (" + std::to_string(lowest) + ")");
  }
  if (!std::isfinite(highest)) {
    throw std::invalid_argument("Cannot normalise the data: its range from " + std::to_string(lowest) +
                                " exceeds single precision");
  }
  for (float& x : v) x /= highest;
  subtract_column_means(X);
  if (verbose && !from_sample_pairs) std::cout << "X is normalized" << std::endl;
  return false;
}

}  // namespace tessel
