#include "pairs/pair_sampling.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "pairs/count_messages.hpp"
#include "system/progress_report.hpp"

namespace tessel::detail {

std::int32_t point_count(const FloatMatrix& X, const char* what) {
  if (X.rows() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::invalid_argument(std::string(what) + ": " + std::to_string(X.rows()) +
                                " rows are more than a 32-bit point index can name (at most " +
                                std::to_string(std::numeric_limits<std::int32_t>::max()) + ")");
  }
  return static_cast<std::int32_t>(X.rows());
}

Metric check_MN_request(int n_MN, int option) {
  check_count(n_MN, 0, MN_count, CountCheck::sampler);
  return metric_from_code(option);
}

std::int64_t distinct_in_range(std::span<const std::int32_t> values, std::int64_t maximum) {
  std::vector<std::int32_t> kept;
  kept.reserve(values.size());
  for (const std::int32_t v : values) {
    if (v >= 0 && v < maximum) kept.push_back(v);
  }
  std::sort(kept.begin(), kept.end());
  return std::unique(kept.begin(), kept.end()) - kept.begin();
}

void check_further_request(std::int32_t n, const PairArray& pair_neighbors, int n_neighbors, int n_FP) {
  check_count(n_FP, 1, FP_count, CountCheck::sampler);
  check_count(n_neighbors, 0, neighbors_count, CountCheck::sampler);
  const std::size_t expected_rows = static_cast<std::size_t>(n) * static_cast<std::size_t>(n_neighbors);
  if (pair_neighbors.cols() != 2 || pair_neighbors.rows() != expected_rows) {
    throw std::invalid_argument("The neighbour pair array is " +
                                shape_text(pair_neighbors.rows(), pair_neighbors.cols()) + ", expected " + shape_text(expected_rows, 2) + " (" + std::to_string(n) +
                                " points x " + std::to_string(n_neighbors) + " neighbours, grouped by point)");
  }
  for (std::size_t r = 0; r < pair_neighbors.rows(); ++r) {
    for (std::size_t c = 0; c < 2; ++c) {
      const std::int32_t v = pair_neighbors(r, c);
      if (v < 0 || v >= n) {
        throw std::invalid_argument("The neighbour pair array names point " + std::to_string(v) + " at row " +
                                    std::to_string(r) + ", column " + std::to_string(c) +
                                    "; the data has points 0 to " + std::to_string(static_cast<std::int64_t>(n) - 1));
      }
    }
  }
  // A rejection list holds at most n_neighbors values, so only data this small
  // can leave a point with too few values to draw from.
  if (static_cast<std::int64_t>(n) - n_neighbors >= n_FP) return;
  std::vector<std::int32_t> reject(static_cast<std::size_t>(n_neighbors));
  for (std::int32_t i = 0; i < n; ++i) {
    for (std::size_t q = 0; q < reject.size(); ++q) {
      reject[q] = pair_neighbors(static_cast<std::size_t>(i) * reject.size() + q, 1);
    }
    const std::int64_t rejected = distinct_in_range(reject, n);
    if (n - rejected < n_FP) {
      throw std::invalid_argument("Point " + std::to_string(i) + " has " + std::to_string(rejected) +
                                  " distinct neighbour partners, which leaves " + std::to_string(n - rejected) +
                                  " of the " + std::to_string(n) + " points for " + std::to_string(n_FP) +
                                  " distinct further partners (n_FP); the data has too few points");
    }
  }
}

void complete_pairs(const FloatMatrix& X, Pairs& pairs, int n_neighbors, int n_MN, int n_FP, Metric metric,
                    std::optional<std::int64_t> random_state) {
  const int option = static_cast<int>(metric);
  if (random_state) {
    pairs.pair_MN = sample_MN_pair_deterministic(X, n_MN, *random_state, option);
    report_progress("pairs", 0.5);
    pairs.pair_FP = sample_FP_pair_deterministic(X, pairs.pair_neighbors, n_neighbors, n_FP, *random_state);
  } else {
    pairs.pair_MN = sample_MN_pair(X, n_MN, option);
    report_progress("pairs", 0.5);
    pairs.pair_FP = sample_FP_pair(X, pairs.pair_neighbors, n_neighbors, n_FP);
  }
}

}  // namespace tessel::detail
