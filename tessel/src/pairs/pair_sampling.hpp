// Checks and seed arithmetic shared by the MN and further samplers, and the
// one way both pair builders complete the neighbour pairs (internal).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <tessel/matrix.hpp>
#include <tessel/tessel.hpp>

#include "linalg/metric.hpp"

namespace tessel::detail {

// The number of rows of X as a point count; refuses data with more rows than
// a signed 32-bit point index can name. `what` names the caller in the message.
std::int32_t point_count(const FloatMatrix& X, const char* what);

// Refuses a negative n_MN and a distance code outside 0..3; returns the
// code's metric.
Metric check_MN_request(int n_MN, int option);

// Refuses everything that would make further sampling fail or never finish:
// n_FP < 1, a negative n_neighbors, a neighbour array that is not
// (n * n_neighbors) x 2 or names a point outside [0, n), and a point whose
// rejection list leaves fewer than n_FP of the n points to draw from.
void check_further_request(std::int32_t n, const PairArray& pair_neighbors, int n_neighbors, int n_FP);

// Number of different values of `values` that lie in [0, maximum).
std::int64_t distinct_in_range(std::span<const std::int32_t> values, std::int64_t maximum);

// Fills pairs.pair_MN and pairs.pair_FP around pairs.pair_neighbors (grouped
// by point, n_neighbors per point): the seeded samplers when `random_state` is
// given, otherwise the unseeded ones.
void complete_pairs(const FloatMatrix& X, Pairs& pairs, int n_neighbors, int n_MN, int n_FP, Metric metric,
                    std::optional<std::int64_t> random_state);

// angular_dist with the two lengths given: the same value, bit for bit, when
// norm1 and norm2 are l2_norm of x1 and x2, so samplers can compute each
// row's length once.
float angular_from_norms(std::span<const float> x1, std::span<const float> x2, float norm1, float norm2);

// Seed of the draw at `position` of point i when every point makes `per_point`
// draws: random_state + i * per_point + position as a whole number. The
// generator takes 64-bit unsigned seeds, so the sum is formed modulo 2^64
// (two's complement): a negative random state, or a sum past the largest
// signed 64-bit value, wraps around instead of overflowing. Neighbouring
// random states thus still share their seeds one position apart.
inline std::uint64_t draw_seed(std::int64_t random_state, std::int64_t i, int per_point, int position) {
  return static_cast<std::uint64_t>(random_state) +
         static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(per_point) +
         static_cast<std::uint64_t>(position);
}

}  // namespace tessel::detail
