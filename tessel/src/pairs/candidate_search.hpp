// The neighbour index of a fit and its queries: candidates and local
// scales of every point (internal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tessel/matrix.hpp>

#include "linalg/metric.hpp"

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

// The rows the index was built from (n x cols, in the data's row order), as
// the index holds them; only for an index whose holds_rows() is true.
FloatMatrix rows_of_index(const NeighborIndex& index, std::size_t cols);

// build_index under the metric named `distance`, then query_candidates.
Candidates find_candidates(const FloatMatrix& X, int n_neighbors_extra, const std::string& distance,
                           std::optional<std::int64_t> seed, ItemOrder order = ItemOrder::locality);

// Local scale of every point: the mean distance to its 4th, 5th and 6th
// candidates, floored at 1e-10.
std::vector<float> local_scales(const FloatMatrix& knn_distances);

}  // namespace tessel::detail
