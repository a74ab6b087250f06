// The three pair arrays of a fit, found from its rows (internal).
#pragma once

#include <string>

#include <tessel/matrix.hpp>
#include <tessel/tessel.hpp>

namespace tessel::detail {

// Refuses (std::invalid_argument) counts a pair build cannot use, and data
// with too few points for them: at least max(7, n_neighbors + n_FP).
void check_pair_counts(const FloatMatrix& X, int n_neighbors, int n_MN, int n_FP);
// The point count alone: at least max(7, n_neighbors + n_FP) (counts >= 1).
void check_enough_points(std::size_t n, int n_neighbors, int n_FP);

// generate_pair, which may take X away while the neighbour index holds an
// exact copy of its rows when `releasable` is X itself (the caller owns X and
// lets it go): X is empty during the queries and holds the same values again
// when this returns. With the Hamming metric, or releasable null, X is left
// alone. Should the run fail or be stopped in between, X stays empty.
Pairs generate_pair_releasing(const FloatMatrix& X, FloatMatrix* releasable, int n_neighbors, int n_MN, int n_FP,
                              const std::string& distance, bool verbose);

}  // namespace tessel::detail
