// The neighbours the public kernels choose from a search's candidates: local
// scales, scaled distances, then the smallest of them. The reference the
// search and the selection tests compare with.
#pragma once

#include <tessel/tessel.hpp>

#include "pairs/candidate_search.hpp"

namespace test_support {

inline tessel::PairArray scaled_selection(const tessel::FloatMatrix& X, const tessel::detail::Candidates& c,
                                          int n_neighbors) {
  const auto sig = tessel::detail::local_scales(c.knn_distances);
  return tessel::sample_neighbors_pair(X, tessel::scale_dist(c.knn_distances, sig, c.nbrs), c.nbrs, n_neighbors);
}

}  // namespace test_support
