// Distance kernels used where the library measures rows itself (MN sampling),
// and the mapping from metric names to the codes those kernels dispatch on.
//
// Precision: every per-coordinate term is formed in single precision, the
// terms are added in coordinate order into a double that starts at 0, what is
// computed from the sum is evaluated in double, and the result is rounded to
// single precision once, on return. The kernels run over the length of x1 and
// check nothing: both vectors are rows of one data matrix.
#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <tessel/tessel.hpp>

#include "linalg/metric.hpp"
#include "pairs/pair_sampling.hpp"

namespace tessel {

std::optional<detail::Metric> detail::find_metric(std::string_view name) {
  if (name == "euclidean") return Metric::euclidean;
  if (name == "manhattan") return Metric::manhattan;
  if (name == "angular") return Metric::angular;
  if (name == "hamming") return Metric::hamming;
  return std::nullopt;
}

detail::Metric detail::parse_metric(std::string_view name) {
  if (const auto metric = find_metric(name)) return *metric;
  throw not_supported("Distance other than euclidean, manhattan,angular or hamming is not supported");
}

detail::Metric detail::metric_from_code(int code) {
  if (code < 0 || code > 3) {
    throw std::invalid_argument("Distance code " + std::to_string(code) +
                                " is not one of 0 (euclidean), 1 (manhattan), 2 (angular), 3 (hamming)");
  }
  return static_cast<Metric>(code);
}

int distance_to_option(const std::string& distance) { return static_cast<int>(detail::parse_metric(distance)); }

float calculate_dist(std::span<const float> x1, std::span<const float> x2, int distance_index) {
  switch (detail::metric_from_code(distance_index)) {
    case detail::Metric::euclidean: return euclid_dist(x1, x2);
    case detail::Metric::manhattan: return manhattan_dist(x1, x2);
    case detail::Metric::angular: return angular_dist(x1, x2);
    case detail::Metric::hamming: return hamming_dist(x1, x2);
  }
  return 0.0f;  // not reached: every metric is handled above
}

float l2_norm(std::span<const float> x) {
  double sum = 0.0;
  for (const float v : x) {
    const float sq = v * v;
    sum += sq;
  }
  return static_cast<float>(std::sqrt(sum));
}

float euclid_dist(std::span<const float> x1, std::span<const float> x2) {
  double sum = 0.0;
  for (std::size_t k = 0; k < x1.size(); ++k) {
    const float diff = x1[k] - x2[k];
    const float sq = diff * diff;
    sum += sq;
  }
  return static_cast<float>(std::sqrt(sum));
}

float manhattan_dist(std::span<const float> x1, std::span<const float> x2) {
  double sum = 0.0;
  for (std::size_t k = 0; k < x1.size(); ++k) {
    const float term = std::fabs(x1[k] - x2[k]);
    sum += term;
  }
  return static_cast<float>(sum);
}

float detail::angular_from_norms(std::span<const float> x1, std::span<const float> x2, float norm1, float norm2) {
  // The lengths are single-precision values (as l2_norm returns them); the
  // floor keeps a zero vector from dividing by zero and puts it at sqrt(2)
  // from everything.
  const double a = std::max(static_cast<double>(norm1), 1e-20);
  const double b = std::max(static_cast<double>(norm2), 1e-20);
  double s = 0.0;
  for (std::size_t k = 0; k < x1.size(); ++k) {
    const float prod = x1[k] * x2[k];
    s += prod;
  }
  double under_root = 2.0 - 2.0 * s / a / b;
  // Because a and b were rounded to single precision while s was not, a row
  // and its own copy (or any pair less than about 5e-4 apart) can land
  // slightly below zero here, and its square root would be NaN. MN sampling
  // draws a point's own row regularly, and a NaN distance would count as the
  // smallest one, so we clamp: such pairs are at distance 0. A NaN from NaN
  // data fails the comparison and stays NaN.
  if (under_root < 0.0) under_root = 0.0;
  return static_cast<float>(std::sqrt(under_root));
}

float angular_dist(std::span<const float> x1, std::span<const float> x2) {
  return detail::angular_from_norms(x1, x2, l2_norm(x1), l2_norm(x2.first(x1.size())));
}

float hamming_dist(std::span<const float> x1, std::span<const float> x2) {
  // Exact comparison of the stored values: +0 equals -0, NaN differs even from itself.
  double count = 0.0;
  for (std::size_t k = 0; k < x1.size(); ++k) {
    if (x1[k] != x2[k]) count += 1.0;
  }
  return static_cast<float>(count);
}

}  // namespace tessel
