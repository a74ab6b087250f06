// Preparation of the data before the neighbour search: min/max normalisation
// with column centring, or, for wide data, reduction to the leading
// truncated-SVD component scores.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <tessel/model.hpp>
#include <tessel/tessel.hpp>

#include "linalg/linalg.hpp"
#include "linalg/metric.hpp"
#include "linalg/finite_check.hpp"
#include "fit/preprocess.hpp"
#include "system/parallel.hpp"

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

std::vector<float> subtract_column_means(FloatMatrix& X) {
  std::vector<float> means = column_means(X);
  const std::size_t d = X.cols();
  parallel_for(static_cast<std::int64_t>(X.rows()), [&](std::int64_t i) {
    float* row = X.data() + static_cast<std::size_t>(i) * d;
    for (std::size_t c = 0; c < d; ++c) row[c] -= means[c];
  });
  return means;
}

}  // namespace

bool preprocess(FloatMatrix& X, const std::string& distance, bool apply_pca, std::int64_t seed, bool verbose,
                bool from_sample_pairs) {
  return detail::preprocess_recorded(X, distance, apply_pca, seed, verbose, from_sample_pairs).kind ==
         Preprocessing::Kind::reduce;
}

namespace detail {

Preprocessing preprocess_recorded(FloatMatrix& X, const std::string& distance, bool apply_pca, std::int64_t seed,
                                  bool verbose, bool from_sample_pairs) {
  Preprocessing record;
  record.input_cols = X.cols();
  // Hamming compares raw values; any rescaling would change which differ.
  if (find_metric(distance) == Metric::hamming) return record;
  if (X.rows() == 0 || X.cols() == 0) {
    throw std::invalid_argument("Cannot preprocess an empty data matrix (" + std::to_string(X.rows()) + " x " +
                                std::to_string(X.cols()) + ")");
  }
  detail::check_finite(X);

  if (X.cols() > reduced_dim && apply_pca) {
    record.means = subtract_column_means(X);
    // With fewer points than 100 the decomposition yields at most as many
    // components as there are points (or columns); the data then keeps that many.
    const std::size_t k = std::min({reduced_dim, X.rows(), X.cols()});
    X = detail::truncated_svd_scores(X, static_cast<int>(k), seed, record.components);
    record.kind = Preprocessing::Kind::reduce;
    if (verbose) {
      if (from_sample_pairs) {
        emit_message(MessageKind::info, "applied PCA");
      } else {
        emit_message(MessageKind::info, "Applied PCA, the dimensionality becomes " + std::to_string(k));
      }
    }
    return record;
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
  record.means = subtract_column_means(X);
  record.kind = Preprocessing::Kind::normalise;
  record.lowest = lowest;
  record.highest = highest;
  if (verbose && !from_sample_pairs) emit_message(MessageKind::info, "X is normalized");
  return record;
}

}  // namespace detail

FloatMatrix Preprocessing::apply(const FloatMatrix& X) const {
  if (X.cols() != input_cols) {
    throw std::invalid_argument("The rows have " + std::to_string(X.cols()) + " columns; the fitted data had " +
                                std::to_string(input_cols));
  }
  if (kind == Kind::none) return X;
  if (means.size() != input_cols ||
      (kind == Kind::reduce && (components.rows() != input_cols || components.cols() == 0))) {
    throw std::invalid_argument("The recorded preparation is inconsistent: " + std::to_string(means.size()) +
                                " column means and " + std::to_string(components.rows()) + " x " +
                                std::to_string(components.cols()) + " components for " +
                                std::to_string(input_cols) + " columns");
  }
  detail::check_finite(X);
  const std::size_t n = X.rows(), d = input_cols, k = output_cols();
  FloatMatrix out(n, k);
  if (kind == Kind::normalise) {
    // The very operations the fit applied to its own rows, in the same order
    // and precision, so a fitted row comes out as it was fitted.
    parallel_for(static_cast<std::int64_t>(n), [&](std::int64_t ii) {
      const auto i = static_cast<std::size_t>(ii);
      const float* x = X.data() + i * d;
      float* y = out.data() + i * d;
      for (std::size_t c = 0; c < d; ++c) {
        float v = x[c] - lowest;
        v /= highest;
        y[c] = v - means[c];
      }
    }, /*grain=*/1024);
  } else {
    // Each score summed over the columns in order, in double.
    parallel_for(static_cast<std::int64_t>(n), [&](std::int64_t ii) {
      const auto i = static_cast<std::size_t>(ii);
      thread_local std::vector<double> sum;
      sum.assign(k, 0.0);
      const float* x = X.data() + i * d;
      for (std::size_t c = 0; c < d; ++c) {
        const float centred = x[c] - means[c];
        const float* w = components.data() + c * k;
        for (std::size_t j = 0; j < k; ++j) sum[j] += static_cast<double>(centred * w[j]);
      }
      float* y = out.data() + i * k;
      for (std::size_t j = 0; j < k; ++j) y[j] = static_cast<float>(sum[j]);
    }, /*grain=*/64);
  }
  // A value far outside the fitted range can overflow single precision.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      if (!std::isfinite(out(i, j))) {
        throw std::invalid_argument("Row " + std::to_string(i + 1) + " lies too far outside the fitted data to be "
                                    "prepared in single precision (prepared column " + std::to_string(j + 1) + ")");
      }
    }
  }
  return out;
}

}  // namespace tessel
