// Each point's neighbours chosen among its candidates by scaled distance
// (internal).
#pragma once

#include <functional>
#include <vector>

#include <tessel/matrix.hpp>

#include "pairs/candidate_search.hpp"

namespace tessel::detail {

// The n_neighbors candidates of each point with the smallest scaled distance,
// as scale_dist and sample_neighbors_pair would pick them from the same
// search (pairs by row, the point's own row first), and the local scale of
// every row. Takes over the index the candidates came from and the
// candidates: the choices are made with the index, which is then freed, and
// the pairs are written in its place while the lists go block by block, so
// the selection never holds more than the search did. `last_use`, when
// given, is called with the index (and its item order) once the choices are
// made and the lists cut down to them, just before the index is freed.
struct NeighborSelection {
  PairArray pair_neighbors;
  std::vector<float> local_scales;
};
NeighborSelection select_neighbors(NeighborIndex&& index, CandidateItems&& candidates, int n_neighbors,
                                   const std::function<void(const NeighborIndex&)>& last_use = {});

}  // namespace tessel::detail
