// Placing new rows on a fitted map (internal): their preparation, their
// neighbours among the fitted rows, their start positions, their MN and
// further partners and the short optimisation that settles them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <tessel/matrix.hpp>
#include <tessel/model.hpp>
#include <tessel/tessel.hpp>

#include "pairs/candidate_search.hpp"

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

// Refuses (std::invalid_argument) a model that cannot place a row: fewer
// than 7 fitted rows or than its n_neighbors, or a layout or local scales
// that do not match its fitted rows.
void check_placeable(const Model& model);

// Refuses (std::invalid_argument) a model whose MN and further counts its
// fitted rows cannot give beside the neighbours.
void check_partners_possible(const Model& model);

// Restores the model's stored trees when it holds them (after checking every
// node), otherwise builds the index from the fitted rows; both give the same
// answers for the same model.
PlacementIndex build_placement_index(const Model& model);

// The trees a placement index of the model has, in their stored form: the
// model's own, or those of a freshly built index.
SearchTrees placement_trees(const Model& model);

// Where new rows start, and the neighbour pairs that put them there.
struct Placement {
  FloatMatrix start;         // n_new x n_dims: mean layout position of each row's neighbours
  PairArray pair_neighbors;  // n_new * n_neighbors rows (new row, fitted row), grouped by new row
};

// Candidates a placement fetches per new row beyond n_neighbors. Fewer than
// a fit fetches for its own rows (neighbor_extra): the search is most of a
// placement's time, and a new row only needs its nearest fitted rows to start
// among them. Measured on a 24-population mixture and Fashion-MNIST (10,000
// placed on 10,000): 10-NN accuracy of the placed points 0.9576 -> 0.9562 and
// 0.7414 -> 0.7385 going from 50 to 30 extra, for a third less search time.
inline constexpr int placement_extra = 30;

// For each row of X (raw, as the fit's data was given): prepared with the
// model's recorded preparation; min(n_neighbors + extra, n) candidates (at
// least 6) among the fitted rows from `index`; the n_neighbors with the smallest scaled distance
// d^2 / sig(new row) / sig(fitted row) kept, sig(new row) being the mean
// distance to its 4th, 5th and 6th candidates as in a fit; the start is the
// mean of their layout positions. Every row is placed on its own, so the
// answer for a row depends neither on the other rows of the call nor on the
// thread count. Refuses (std::invalid_argument) rows with another number of
// columns or with a value that is not finite.
// `extra` candidates beyond n_neighbors are fetched (at least 6 in all).
Placement place_start(const Model& model, const PlacementIndex& index, const FloatMatrix& X,
                      int extra = placement_extra);

// place_start for rows already prepared with the model's record.
Placement place_start_prepared(const Model& model, const PlacementIndex& index, const FloatMatrix& prepared,
                               int extra = placement_extra);

// ---------------------------------------------------------------------------
// Random partners and their seeds
//
// Which fitted rows a new row draws as MN and further partners depends only on
// the base of the call and on the row's own values, never on where the row
// sits in the call: its draws are seeded with row_seed(base, row). The base is
// placement_base(model): derived from the model's random state when the fit was
// seeded, so that a row lands on the same spot whatever the thread count, the
// block split, or the call it arrives in (rows 500..999 placed in a second call
// land where they land in one call of rows 0..999); a fresh draw per call when
// the fit was unseeded. Two rows with the same values get the same partners and
// the same position.

std::uint64_t placement_base(const Model& model);

// Seed of one new row's draws: the base mixed with the bits of every value of
// the row as given (before preparation; -0 counted as 0).
std::uint64_t row_seed(std::uint64_t base, std::span<const float> row);

// For each prepared new row i (seeded with seeds[i]): n_MN MN partners, each the
// second closest (model's metric) of six fitted rows drawn uniformly, and n_FP
// further partners, distinct fitted rows drawn uniformly outside the row's
// neighbour partners (pair_neighbors: n_neighbors rows per new row, grouped).
// Pairs are (new row, fitted row), grouped by new row.
struct PartnerPairs {
  PairArray pair_MN, pair_FP;
};
PartnerPairs place_partners(const Model& model, const FloatMatrix& prepared, const PairArray& pair_neighbors,
                            std::span<const std::uint64_t> seeds);

// ---------------------------------------------------------------------------
// Optimisation of the new points

// The short schedule that moves only the new points: the layout is the fitted
// rows (fixed, never moved) followed by a block of new rows, each new point
// joined to fitted points by its neighbour, MN and further pairs and to no
// other new point; one Adam state per new point.
//
// 50 iterations: placed-point accuracy is flat from 50 on (mixture 0.9576 at
// 50, 0.9578 at 100; Fashion-MNIST 0.7414 and 0.7415), and the optimisation
// costs half as much as at 100.
struct PlacementSchedule {
  int iterations = 50;
  // Adam learning rate; not set: the model's own rate.
  std::optional<double> lr;
  // Weights of iteration itr; empty: placement_weights.
  std::function<Weights(int itr)> weights;
  // Candidates fetched from the index beyond n_neighbors (place_start).
  int extra_candidates = placement_extra;
};

// The weights of the fit's last phase (neighbour 1, MN 0, further 1): the
// fitted map is settled under them, and a new point started among its
// neighbours only needs to find its place in that settled map.
Weights placement_weights(int itr);

// Rows per block of a transform: peak memory is the model plus one block's
// preparation, pairs and layout.
inline constexpr std::size_t placement_block_rows = std::size_t{1} << 16;

// Fills `block` (already end - begin x the fitted data's columns) with the raw
// rows begin .. end - 1 of the caller's table, converted to single precision.
using RowBlockFill = std::function<void(std::size_t begin, std::size_t end, FloatMatrix& block)>;

// Places `rows` rows delivered by `fill` in blocks of `block_rows` (>= 1) and
// returns their rows x n_dims layout. Reports "neighbors" and "optimize"
// through the current progress scope (one report of each per block, and
// more during long optimisations). Refuses (std::invalid_argument) a column
// count other than the fitted data's, and rows that cannot be prepared.
FloatMatrix transform_rows(const Model& model, const PlacementIndex& index, std::size_t rows, std::size_t cols,
                           const RowBlockFill& fill, std::uint64_t base, const PlacementSchedule& schedule = {},
                           std::size_t block_rows = placement_block_rows);

// The same for the rows of a single-precision matrix.
FloatMatrix transform_rows(const Model& model, const PlacementIndex& index, const FloatMatrix& X,
                           std::uint64_t base, const PlacementSchedule& schedule = {},
                           std::size_t block_rows = placement_block_rows);

// The placement index of an estimator's model, built on first use and shared
// read-only by every transform of that model, also from several threads.
struct PlacementCache {
  std::mutex mutex;
  std::shared_ptr<const PlacementIndex> index;
  // What the index was built for; a model replaced by hand gets a new index.
  const float* rows = nullptr;
  const float* embedding = nullptr;
  std::size_t n = 0;
};

}  // namespace tessel::detail
