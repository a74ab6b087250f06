// The neighbour index over a fit's rows and its queries: every point's
// candidate neighbours, nearest first, and its local scale.
#include "pairs/candidate_search.hpp"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/annoy_index.hpp"
#include "index/row_locality.hpp"
#include "system/parallel.hpp"

namespace tessel::detail {

NeighborIndex::NeighborIndex() = default;
NeighborIndex::NeighborIndex(NeighborIndex&&) noexcept = default;
NeighborIndex& NeighborIndex::operator=(NeighborIndex&&) noexcept = default;
NeighborIndex::~NeighborIndex() = default;

NeighborIndex build_index(const FloatMatrix& X, Metric metric, std::optional<std::int64_t> seed, ItemOrder order,
                          const std::function<void(double)>& tree_done) {
  NeighborIndex built;
  built.index = std::make_unique<AnnoyIndex>(metric, static_cast<int>(X.cols()));
  if (seed) built.index->set_seed(static_cast<std::uint64_t>(*seed));
  if (order == ItemOrder::locality) {
    built.row_of_item = rows_by_locality(X);
  } else {
    built.row_of_item.resize(X.rows());
    std::iota(built.row_of_item.begin(), built.row_of_item.end(), 0);
  }
  built.index->add_rows(X, built.row_of_item);
  built.index->build(neighbor_trees, tree_done);
  return built;
}

namespace {

// Searches every item 0 .. n - 1 and hands each answer to keep(item, found,
// distances). Items go two at a time to the index's paired search, whose
// walks fill each other's waits (an odd last one alone), in blocks sized
// from the pace of the ones before, aiming at a quarter second each, so the
// caller hears of progress (and can stop) that often whatever the data's
// width; neither blocks, runs nor pairing change an answer. Within a block
// threads take short runs of consecutive items as they come free (see
// query_candidates).
template <class Keep>
void run_query_blocks(const AnnoyIndex& index, std::size_t n, std::size_t count, Keep&& keep,
                      const std::function<void(double)>& after_block) {
  auto query = [&](std::int64_t first, std::int64_t end) {
    thread_local std::vector<std::int32_t> found[2];
    thread_local std::vector<float> distances[2];
    const auto a = static_cast<std::int32_t>(first);
    if (first + 1 < end) {
      index.search_two(a, a + 1, count, found[0], distances[0], found[1], distances[1]);
      keep(first, found[0], distances[0]);
      keep(first + 1, found[1], distances[1]);
    } else {
      index.search(a, count, found[0], distances[0]);
      keep(first, found[0], distances[0]);
    }
  };
  using Clock = std::chrono::steady_clock;
  constexpr std::int64_t run = 32;
  constexpr std::int64_t smallest_block = 1024;
  constexpr double block_seconds = 0.25;
  const auto total = static_cast<std::int64_t>(n);
  std::int64_t block = std::max<std::int64_t>(smallest_block, run * 8 * num_threads());
  for (std::int64_t done = 0; done < total;) {
    const std::int64_t size = std::min(block, total - done);
    const auto started = Clock::now();
    const std::int64_t end = done + size;
    parallel_for_chunked((size + 1) / 2, [&](std::int64_t k) { query(done + 2 * k, end); }, run / 2);
    done += size;
    if (after_block) after_block(static_cast<double>(done) / static_cast<double>(total));
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    const double paced = took > 0.0 ? static_cast<double>(size) * block_seconds / took : 2.0 * static_cast<double>(size);
    block = std::max(smallest_block, std::clamp(static_cast<std::int64_t>(paced), size / 2, size * 2));
  }
}

// Mean distance to the 4th, 5th and 6th candidates, floored at 1e-10.
float local_scale(float d4, float d5, float d6) { return std::max((d4 + d5 + d6) / 3.0f, 1e-10f); }

void check_extra(int n_neighbors_extra, std::size_t n) {
  if (n_neighbors_extra < 1 || static_cast<std::size_t>(n_neighbors_extra) + 1 > n) {
    throw std::invalid_argument("Cannot fetch " + std::to_string(n_neighbors_extra) + " candidate neighbours among " +
                                std::to_string(n) + " points");
  }
}

}  // namespace

Candidates query_candidates(const NeighborIndex& built, int n_neighbors_extra,
                            const std::function<void(double)>& after_block) {
  const std::size_t n = built.row_of_item.size();
  check_extra(n_neighbors_extra, n);
  const auto k = static_cast<std::size_t>(n_neighbors_extra);
  const AnnoyIndex& index = *built.index;
  const std::vector<std::int32_t>& row_of = built.row_of_item;
  Candidates out{PairArray(n, k), FloatMatrix(n, k)};
  // Queries only read the built index, so they run in parallel with answers
  // identical to sequential ones. A query's cost follows the density around
  // its row, and in locality order dense and sparse regions come in long
  // stretches, so threads take short runs of consecutive items (which share
  // most of their trees' paths) as they come free rather than fixed halves.
  // The search hands back each item's distance as the index measures it
  // between two items, so none is measured twice.
  auto keep = [&](std::int64_t i, const std::vector<std::int32_t>& found, const std::vector<float>& distances) {
    const auto row = static_cast<std::size_t>(row_of[static_cast<std::size_t>(i)]);
    // The first answer is normally the point itself, but with an identical
    // twin of lower item number it is the twin; it is dropped either way.
    for (std::size_t j = 0; j < k; ++j) {
      out.nbrs(row, j) = row_of[static_cast<std::size_t>(found[j + 1])];
      out.knn_distances(row, j) = distances[j + 1];
    }
  };
  run_query_blocks(index, n, k + 1, keep, after_block);
  return out;
}

CandidateItems query_candidate_items(const NeighborIndex& built, int n_neighbors_extra,
                                     const std::function<void(double)>& after_block) {
  const std::size_t n = built.row_of_item.size();
  check_extra(n_neighbors_extra, n);
  if (n_neighbors_extra < 6) {
    throw std::invalid_argument("The local scale needs at least 6 candidate neighbours per point, got " +
                                std::to_string(n_neighbors_extra));
  }
  const auto k = static_cast<std::size_t>(n_neighbors_extra);
  const AnnoyIndex& index = *built.index;
  constexpr std::size_t B = CandidateItems::block_items;
  CandidateItems out;
  out.per_item = k;
  out.n = n;
  out.scales.resize(n);
  for (std::size_t first = 0; first < n; first += B) out.blocks.emplace_back(std::min(B, n - first) * k);
  // The same search as query_candidates, answers kept by item number.
  auto keep = [&](std::int64_t i, const std::vector<std::int32_t>& found, const std::vector<float>& distances) {
    const auto item = static_cast<std::size_t>(i);
    std::copy(found.begin() + 1, found.begin() + 1 + static_cast<std::ptrdiff_t>(k),
              out.blocks[item / B].begin() + static_cast<std::ptrdiff_t>((item % B) * k));
    out.scales[static_cast<std::size_t>(i)] = local_scale(distances[4], distances[5], distances[6]);
  };
  run_query_blocks(index, n, k + 1, keep, after_block);
  return out;
}
FloatMatrix rows_of_index(const NeighborIndex& built, std::size_t cols) {
  const std::size_t n = built.row_of_item.size();
  FloatMatrix rows(n, cols);
  parallel_for(static_cast<std::int64_t>(n), [&](std::int64_t item) {
    const auto row = static_cast<std::size_t>(built.row_of_item[static_cast<std::size_t>(item)]);
    built.index->copy_item(static_cast<std::int32_t>(item), rows.row(row));
  }, 4096);
  return rows;
}

Candidates find_candidates(const FloatMatrix& X, int n_neighbors_extra, const std::string& distance,
                           std::optional<std::int64_t> seed, ItemOrder order) {
  if (n_neighbors_extra < 1 || static_cast<std::size_t>(n_neighbors_extra) + 1 > X.rows()) {
    throw std::invalid_argument("Cannot fetch " + std::to_string(n_neighbors_extra) + " candidate neighbours among " +
                                std::to_string(X.rows()) + " points");
  }
  const NeighborIndex index = build_index(X, parse_metric(distance), seed, order);
  return query_candidates(index, n_neighbors_extra);
}

std::vector<float> local_scales(const FloatMatrix& knn_distances) {
  if (knn_distances.cols() < 6) {
    throw std::invalid_argument("The local scale needs at least 6 candidate neighbours per point, got " +
                                std::to_string(knn_distances.cols()));
  }
  std::vector<float> sig(knn_distances.rows());
  for (std::size_t i = 0; i < sig.size(); ++i) {
    const float mean = (knn_distances(i, 3) + knn_distances(i, 4) + knn_distances(i, 5)) / 3.0f;
    sig[i] = std::max(mean, 1e-10f);
  }
  return sig;
}

}  // namespace tessel::detail
