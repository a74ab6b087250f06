// Pieces of the neighbour search that the tests and the benchmark reach
// directly (internal).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tessel/matrix.hpp>

namespace tessel::detail {

class AnnoyIndex;

// Number of trees of the neighbour index and candidates fetched beyond the
// neighbours each point keeps.
inline constexpr int neighbor_trees = 20;
inline constexpr int neighbor_extra = 50;

// Candidate neighbours of every point: row i lists n_neighbors_extra items
// nearest first (the first item of each index answer dropped), with the
// index's distances beside them.
struct Candidates {
  PairArray nbrs;             // n x n_neighbors_extra point indices
  FloatMatrix knn_distances;  // n x n_neighbors_extra distances
};

// The index over the rows of X under `distance` (seeded with `seed` when
// given, otherwise Annoy's default seed), built with neighbor_trees trees.
std::unique_ptr<AnnoyIndex> build_index(const FloatMatrix& X, const std::string& distance,
                                        std::optional<std::int64_t> seed);

// Asks the index, for each of its n items, for the n_neighbors_extra + 1
// nearest items and keeps all but the first; 1 <= n_neighbors_extra <= n - 1.
Candidates query_candidates(const AnnoyIndex& index, std::size_t n, int n_neighbors_extra);

// build_index, then query_candidates.
Candidates find_candidates(const FloatMatrix& X, int n_neighbors_extra, const std::string& distance,
                           std::optional<std::int64_t> seed);

// Local scale of every point: the mean distance to its 4th, 5th and 6th
// candidates, floored at 1e-10.
std::vector<float> local_scales(const FloatMatrix& knn_distances);

// Raises std::invalid_argument naming the first (row-major) entry of X that
// is not a finite number, as "row R, column C" counted from 1.
void check_finite(const FloatMatrix& X);

}  // namespace tessel::detail
