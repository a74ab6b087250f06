// The three pair arrays of a fit, found from its rows (internal).
#pragma once

#include <string>

#include <tessel/matrix.hpp>
#include <tessel/tessel.hpp>

namespace tessel::detail {

// generate_pair, which may take X away while the neighbour index holds an
// exact copy of its rows when `releasable` is X itself (the caller owns X and
// lets it go): X is empty during the queries and holds the same values again
// when this returns. With the Hamming metric, or releasable null, X is left
// alone. Should the run fail or be stopped in between, X stays empty.
Pairs generate_pair_releasing(const FloatMatrix& X, FloatMatrix* releasable, int n_neighbors, int n_MN, int n_FP,
                              const std::string& distance, bool verbose);

}  // namespace tessel::detail
