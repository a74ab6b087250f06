// Pieces of the neighbour search that the tests and the benchmark reach
// directly (internal).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tessel/matrix.hpp>
#include <tessel/tessel.hpp>

#include "linalg/metric.hpp"

namespace tessel::detail {

// Refuses (std::invalid_argument) counts a pair build cannot use, and data
// with too few points for them: at least max(7, n_neighbors + n_FP).
void check_pair_counts(const FloatMatrix& X, int n_neighbors, int n_MN, int n_FP);
// The point count alone: at least max(7, n_neighbors + n_FP) (counts >= 1).
void check_enough_points(std::size_t n, int n_neighbors, int n_FP);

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

// How rows become items of the index. In row order, row i is item i. In
// locality order, rows that lie close together get neighbouring item numbers,
// so the index stores their vectors side by side and consecutive queries walk
// the same trees and item vectors while they are still in cache; answers are
// mapped back to row numbers. The trees depend on the item numbering, so a
// seeded search in locality order is as repeatable as one in row order but
// gives (slightly) different candidates.
enum class ItemOrder { rows, locality };

// The built index and, for every item, the row it holds.
struct NeighborIndex {
  NeighborIndex();
  NeighborIndex(NeighborIndex&&) noexcept;
  NeighborIndex& operator=(NeighborIndex&&) noexcept;
  ~NeighborIndex();
  std::unique_ptr<AnnoyIndex> index;
  std::vector<std::int32_t> row_of_item;
};

// The rows of X in locality order: a recursive halving at the median of the
// column with the largest range, down to groups of a few dozen rows, each
// group in row order. Deterministic and independent of the thread count;
// identical rows keep their relative order. Pieces whose rows take at most
// copy_bytes are halved to the end in a copy of their rows, which changes
// the pace, never the order (0: none is).
inline constexpr std::size_t locality_copy_bytes = std::size_t{4} << 20;
std::vector<std::int32_t> rows_by_locality(const FloatMatrix& X, std::size_t copy_bytes = locality_copy_bytes);

// The index over the rows of X under `metric` (seeded with `seed` when
// given, otherwise Annoy's default seed), built with neighbor_trees trees.
// `tree_done` as for AnnoyIndex::build.
NeighborIndex build_index(const FloatMatrix& X, Metric metric, std::optional<std::int64_t> seed,
                          ItemOrder order = ItemOrder::locality,
                          const std::function<void(double)>& tree_done = {});

// Asks the index, for each of its n items, for the n_neighbors_extra + 1
// nearest items and keeps all but the first; 1 <= n_neighbors_extra <= n - 1.
// Rows of the result are the data's rows, candidates are row numbers.
// The queries run in blocks of about a quarter second each; `after_block`,
// when given, is called on the calling thread after each block with the
// fraction of items done (the last call with 1), and may throw to stop.
Candidates query_candidates(const NeighborIndex& index, int n_neighbors_extra,
                            const std::function<void(double)>& after_block = {});

// The candidates of every item by item number, without their distances,
// and every item's local scale (as local_scales gives it from the distances
// the search measured). The n x n_neighbors_extra distances are only needed
// to pick each point's neighbours once the scales of all points are known,
// so select_neighbors measures them again with the index, which gives the
// same bits the search handed back, and no n x n_neighbors_extra float
// matrix is ever held. The lists are kept in blocks of consecutive items, so
// that the selection can hand each block back as soon as it is done with it.
struct CandidateItems {
  static constexpr std::size_t block_items = 65536;
  std::size_t per_item = 0;
  std::size_t n = 0;
  // Block b holds items [b * block_items, ...) x per_item item numbers,
  // nearest first.
  std::vector<std::vector<std::int32_t>> blocks;
  std::vector<float> scales;  // local scale of each item
};

// query_candidates' search and blocks, keeping only the items and scales;
// 6 <= n_neighbors_extra <= n - 1.
CandidateItems query_candidate_items(const NeighborIndex& index, int n_neighbors_extra,
                                     const std::function<void(double)>& after_block = {});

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

// The rows the index was built from (n x cols, in the data's row order), as
// the index holds them; only for an index whose holds_rows() is true.
FloatMatrix rows_of_index(const NeighborIndex& index, std::size_t cols);

// build_index under the metric named `distance`, then query_candidates.
Candidates find_candidates(const FloatMatrix& X, int n_neighbors_extra, const std::string& distance,
                           std::optional<std::int64_t> seed, ItemOrder order = ItemOrder::locality);

// Local scale of every point: the mean distance to its 4th, 5th and 6th
// candidates, floored at 1e-10.
std::vector<float> local_scales(const FloatMatrix& knn_distances);

// generate_pair, which may take X away while the neighbour index holds an
// exact copy of its rows when `releasable` is X itself (the caller owns X and
// lets it go): X is empty during the queries and holds the same values again
// when this returns. With the Hamming metric, or releasable null, X is left
// alone. Should the run fail or be stopped in between, X stays empty.
Pairs generate_pair_releasing(const FloatMatrix& X, FloatMatrix* releasable, int n_neighbors, int n_MN, int n_FP,
                              const std::string& distance, bool verbose);

// Raises std::invalid_argument naming the first (row-major) entry of X that
// is not a finite number, as "row R, column C" counted from 1.
void check_finite(const FloatMatrix& X);

}  // namespace tessel::detail
