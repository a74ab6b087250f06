// Placing new rows on a fitted map: their preparation, their neighbours among
// the fitted rows and their start positions (internal).
#pragma once

#include <cstdint>
#include <vector>

#include <tessel/matrix.hpp>
#include <tessel/model.hpp>

#include "neighbor_pairs.hpp"

namespace tessel::detail {

// The neighbour index over a model's fitted rows, built once per model and
// then only read: seeded with the model's random state (0 when the fit had
// none), its trees independent of the thread count.
struct PlacementIndex {
  NeighborIndex index;
  // The fitted rows' local scales: the model's own, or, when the model has
  // none (its fit was given or reused its pairs), measured through this index
  // exactly as a fit measures them.
  std::vector<float> local_scales;
};

PlacementIndex build_placement_index(const Model& model);

// Where new rows start, and the neighbour pairs that put them there.
struct Placement {
  FloatMatrix start;         // n_new x n_dims: mean layout position of each row's neighbours
  PairArray pair_neighbors;  // n_new * n_neighbors rows (new row, fitted row), grouped by new row
};

// For each row of X (raw, as the fit's data was given): prepared with the
// model's recorded preparation; min(n_neighbors + 50, n) candidates among the
// fitted rows from `index`; the n_neighbors with the smallest scaled distance
// d^2 / sig(new row) / sig(fitted row) kept, sig(new row) being the mean
// distance to its 4th, 5th and 6th candidates as in a fit; the start is the
// mean of their layout positions. Every row is placed on its own, so the
// answer for a row depends neither on the other rows of the call nor on the
// thread count. Refuses (std::invalid_argument) rows with another number of
// columns or with a value that is not finite.
Placement place_start(const Model& model, const PlacementIndex& index, const FloatMatrix& X);

}  // namespace tessel::detail
