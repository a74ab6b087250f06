// Neighbour pairs: approximate candidates from the Annoy index, distances
// rescaled by the local scale of both end points, and the n_neighbors
// candidates with the smallest scaled distance kept for every point. Then MN
// and further sampling complete the three pair arrays.
#include "pairs/neighbor_pairs.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <utility>

#include <tessel/tessel.hpp>

#include "index/annoy_index.hpp"
#include "pairs/count_messages.hpp"
#include "pairs/pair_sampling.hpp"
#include "system/parallel.hpp"
#include "fit/progress_report.hpp"
#include "system/release_memory.hpp"
#include "index/search_queue.hpp"

namespace tessel {

namespace detail {

void check_finite(const FloatMatrix& X) {
  const auto n = static_cast<std::int64_t>(X.rows());
  const std::size_t d = X.cols();
  // Fixed blocks of rows, each recording its own first bad entry, so the
  // reported entry is the first in row order whatever the thread count.
  constexpr std::int64_t block = 4096;
  const std::int64_t n_blocks = (n + block - 1) / block;
  std::vector<std::size_t> first_bad(static_cast<std::size_t>(n_blocks), std::numeric_limits<std::size_t>::max());
  parallel_for(n_blocks, [&](std::int64_t b) {
    const std::size_t begin = static_cast<std::size_t>(b * block) * d;
    const std::size_t end = static_cast<std::size_t>(std::min(n, (b + 1) * block)) * d;
    const float* v = X.data();
    for (std::size_t k = begin; k < end; ++k) {
      if (!std::isfinite(v[k])) {
        first_bad[static_cast<std::size_t>(b)] = k;
        return;
      }
    }
  });
  for (const std::size_t k : first_bad) {
    if (k == std::numeric_limits<std::size_t>::max()) continue;
    const float value = X.data()[k];
    throw std::invalid_argument(std::string("The data holds ") + (std::isnan(value) ? "a not-a-number" : "an infinite") +
                                " value at row " + std::to_string(k / d + 1) + ", column " +
                                std::to_string(k % d + 1) + " (counted from 1)");
  }
}

NeighborIndex::NeighborIndex() = default;
NeighborIndex::NeighborIndex(NeighborIndex&&) noexcept = default;
NeighborIndex& NeighborIndex::operator=(NeighborIndex&&) noexcept = default;
NeighborIndex::~NeighborIndex() = default;

namespace {

constexpr std::size_t locality_group = 32;

// The column a piece is halved at: the one with the largest range over the
// piece's rows (the first of equals), or none when all its rows are alike.
// row(r) gives the values of the piece's r-th row.
template <class Row>
std::optional<std::size_t> widest_column(std::size_t rows, std::size_t d, Row&& row, std::vector<float>& lo,
                                         std::vector<float>& hi) {
  lo.assign(d, std::numeric_limits<float>::infinity());
  hi.assign(d, -std::numeric_limits<float>::infinity());
  for (std::size_t r = 0; r < rows; ++r) {
    const float* values = row(r);
    for (std::size_t c = 0; c < d; ++c) {
      lo[c] = std::min(lo[c], values[c]);
      hi[c] = std::max(hi[c], values[c]);
    }
  }
  std::size_t column = 0;
  for (std::size_t c = 1; c < d; ++c) {
    if (hi[c] - lo[c] > hi[column] - lo[column]) column = c;
  }
  if (!(hi[column] > lo[column])) return std::nullopt;
  return column;
}

// One halving of the piece keys[0 .. size), whose key k has the values
// row(k): at the median of its widest column, by value and then by key, the
// lower half moved to the front. Returns false, with the keys sorted, when
// the piece is finished (a group of a few dozen, or all its rows alike). The
// keys are distinct, so which fall in each half is fixed by the data and the
// keys alone, not by their order on entry. Rows are fetched a few keys ahead:
// in the table they come in no useful order.
template <class Row>
bool halve_piece(std::int32_t* keys, std::size_t size, std::size_t d, Row&& row, std::vector<float>& lo,
                 std::vector<float>& hi, std::vector<std::pair<float, std::int32_t>>& keyed) {
  if (size <= locality_group) {
    std::sort(keys, keys + size);
    return false;
  }
  constexpr std::size_t ahead = 8;
  const auto column = widest_column(size, d, [&](std::size_t r) {
    if (r + ahead < size) __builtin_prefetch(row(keys[r + ahead]));
    return row(keys[r]);
  }, lo, hi);
  if (!column) {
    std::sort(keys, keys + size);
    return false;
  }
  // The values are gathered once beside their keys, so the selection
  // compares neighbours in memory instead of fetching two rows per comparison.
  keyed.resize(size);
  for (std::size_t r = 0; r < size; ++r) {
    if (r + ahead < size) __builtin_prefetch(row(keys[r + ahead]) + *column);
    keyed[r] = {row(keys[r])[*column], keys[r]};
  }
  std::nth_element(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(size / 2), keyed.end(),
                   [](const std::pair<float, std::int32_t>& a, const std::pair<float, std::int32_t>& b) {
                     return a.first < b.first || (a.first == b.first && a.second < b.second);
                   });
  for (std::size_t r = 0; r < size; ++r) keys[r] = keyed[r].second;
  return true;
}

// The whole halving of one piece, order[0 .. m), within a copy of its rows.
// Deeper down, a piece's rows lie scattered through the table, a cache miss
// or two per row at every level; copied once, in row order, they are read
// from the processor's cache for all the levels below. Keys are places in
// the copy, which follow row order, so ties fall as they do by row number.
void halve_in_copy(const FloatMatrix& X, std::int32_t* order, std::size_t m) {
  const std::size_t d = X.cols();
  std::sort(order, order + m);
  std::vector<float> rows(m * d);
  for (std::size_t t = 0; t < m; ++t) {
    std::copy_n(X.data() + static_cast<std::size_t>(order[t]) * d, d, rows.data() + t * d);
  }
  std::vector<std::int32_t> place(m);
  std::iota(place.begin(), place.end(), 0);
  std::vector<float> lo, hi;
  std::vector<std::pair<float, std::int32_t>> keyed;
  std::vector<std::pair<std::size_t, std::size_t>> pending{{0, m}};
  auto row = [&](std::int32_t k) { return rows.data() + static_cast<std::size_t>(k) * d; };
  while (!pending.empty()) {
    const auto [begin, end] = pending.back();
    pending.pop_back();
    const std::size_t size = end - begin;
    if (!halve_piece(place.data() + begin, size, d, row, lo, hi, keyed)) continue;
    pending.emplace_back(begin + size / 2, end);
    pending.emplace_back(begin, begin + size / 2);
  }
  std::vector<std::int32_t> rows_of(order, order + m);
  for (std::size_t t = 0; t < m; ++t) order[t] = rows_of[static_cast<std::size_t>(place[t])];
}

}  // namespace

std::vector<std::int32_t> rows_by_locality(const FloatMatrix& X, std::size_t copy_bytes) {
  const std::size_t n = X.rows(), d = X.cols();
  std::vector<std::int32_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  if (n == 0 || d == 0) return order;
  // Pieces of at most this many rows are halved to the end in a copy.
  const std::size_t copied = copy_bytes / (d * sizeof(float));
  // Halve level by level; the pieces of one level are disjoint ranges of
  // `order`, each handled by one loop iteration, so the outcome does not
  // depend on the thread count. Pieces cost very differently (small and
  // all-alike ones end at once), so they go to whichever thread is free.
  std::vector<std::pair<std::size_t, std::size_t>> pieces{{0, n}}, next;
  while (!pieces.empty()) {
    std::vector<std::array<std::pair<std::size_t, std::size_t>, 2>> halves(pieces.size());
    parallel_for_chunked(static_cast<std::int64_t>(pieces.size()), [&](std::int64_t p) {
      const auto [begin, end] = pieces[static_cast<std::size_t>(p)];
      auto& out = halves[static_cast<std::size_t>(p)];
      out = {std::pair<std::size_t, std::size_t>{0, 0}, std::pair<std::size_t, std::size_t>{0, 0}};
      std::int32_t* first = order.data() + begin;
      const std::size_t size = end - begin;
      if (size > locality_group && size <= copied) {
        halve_in_copy(X, first, size);
        return;
      }
      // Keys are row numbers here, so ties are broken by row number: the
      // halves are then fixed by the data alone (which rows fall in each,
      // not their order within it, which nothing after depends on). (The
      // keyed buffer is one per piece, not per thread: one kept by each
      // thread would hold the largest piece's size for the rest of the run.)
      thread_local std::vector<float> lo, hi;
      std::vector<std::pair<float, std::int32_t>> keyed;
      auto row = [&](std::int32_t k) { return X.data() + static_cast<std::size_t>(k) * d; };
      if (!halve_piece(first, size, d, row, lo, hi, keyed)) return;
      const std::size_t mid = begin + size / 2;
      out = {std::pair<std::size_t, std::size_t>{begin, mid}, std::pair<std::size_t, std::size_t>{mid, end}};
    }, /*chunk=*/1);
    next.clear();
    for (const auto& h : halves) {
      for (const auto& piece : h) {
        if (piece.second > piece.first) next.push_back(piece);
      }
    }
    pieces.swap(next);
  }
  return order;
}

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

NeighborSelection select_neighbors(NeighborIndex&& built, CandidateItems&& candidates, int n_neighbors,
                                   const std::function<void(const NeighborIndex&)>& last_use) {
  constexpr std::size_t B = CandidateItems::block_items;
  const std::size_t n = built.row_of_item.size();
  const std::size_t k = candidates.per_item;
  if (!built.index || candidates.n != n || candidates.scales.size() != n ||
      candidates.blocks.size() != (n + B - 1) / B) {
    throw std::invalid_argument("select_neighbors: the candidates do not belong to an index of " + std::to_string(n) +
                                " items");
  }
  if (n_neighbors < 1 || static_cast<std::size_t>(n_neighbors) > k) {
    throw std::invalid_argument("select_neighbors: cannot keep " + std::to_string(n_neighbors) +
                                " neighbours out of " + std::to_string(k) + " candidates");
  }
  const std::vector<std::int32_t>& row_of = built.row_of_item;
  const std::vector<float>& scale = candidates.scales;
  const auto keep = static_cast<std::size_t>(n_neighbors);
  // First every item's choice, written over the front of its own list (as
  // row numbers) while the index is still there to measure with.
  {
    const AnnoyIndex& index = *built.index;
    auto select = [&](std::int64_t ii) {
      const auto i = static_cast<std::size_t>(ii);
      std::int32_t* cand = candidates.blocks[i / B].data() + (i % B) * k;
      thread_local std::vector<std::uint64_t> ranked;
      thread_local std::vector<std::int32_t> chosen;
      ranked.resize(k);
      chosen.resize(keep);
      // The scaled distance exactly as scale_dist computes it from the
      // search's distance, which is the index's distance between the items,
      // packed with the candidate's place in the list into one word whose
      // order is the one wanted: ascending, a not-a-number counting as the
      // smallest value, ties kept in the index's order (nearest first), as in
      // sample_neighbors_pair (a not-a-number is packed as its place alone,
      // below the word of any number). The words are distinct, so the first
      // `keep` of a partial sort are those of a stable sort of the list.
      using Packed = Entries<float>;
      thread_local std::vector<float> measured;
      measured.resize(k);
      index.distances(static_cast<std::int32_t>(i), std::span<const std::int32_t>(cand, k), measured.data());
      for (std::size_t j = 0; j < k; ++j) {
        const float d = measured[j];
        const float scaled = d * d / scale[i] / scale[static_cast<std::size_t>(cand[j])];
        const auto place = static_cast<std::int32_t>(j);
        ranked[j] = std::isnan(scaled) ? static_cast<std::uint64_t>(place) : Packed::make(scaled, place);
      }
      std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end());
      for (std::size_t j = 0; j < keep; ++j) {
        chosen[j] = row_of[static_cast<std::size_t>(cand[static_cast<std::size_t>(Packed::item(ranked[j]))])];
      }
      std::copy(chosen.begin(), chosen.end(), cand);
    };
    parallel_for_chunked(static_cast<std::int64_t>(n), select, 256);
  }
  // Only the choices are kept, block by block, before anything else asks for
  // room: the lists shrink to n_neighbors / per_item of their size.
  for (std::size_t b = 0; b < candidates.blocks.size(); ++b) {
    const std::size_t count = std::min(B, n - b * B);
    std::vector<std::int32_t> kept(count * keep);
    for (std::size_t t = 0; t < count; ++t) {
      std::copy_n(candidates.blocks[b].data() + t * k, keep, kept.data() + t * keep);
    }
    candidates.blocks[b] = std::move(kept);
    // A block (some 16 MB at 60 candidates an item) may come from the heap;
    // left there, the freed blocks stayed resident beside the pairs written
    // next (at ten million events, 1.2 GB more at the selection's peak in one
    // run than in another).
    release_freed_memory();
  }
  if (last_use) last_use(built);
  // The index is done with; the pairs, by row, take its place, and each
  // block of choices goes as soon as its pairs are written.
  built.index.reset();
  NeighborSelection out{PairArray(n * keep, 2), std::vector<float>(n)};
  for (std::size_t b = 0; b < candidates.blocks.size(); ++b) {
    const std::size_t first = b * B, count = std::min(B, n - first);
    parallel_for(static_cast<std::int64_t>(count), [&](std::int64_t t) {
      const std::size_t i = first + static_cast<std::size_t>(t);
      const std::int32_t* chosen = candidates.blocks[b].data() + static_cast<std::size_t>(t) * keep;
      const auto row = static_cast<std::size_t>(row_of[i]);
      for (std::size_t j = 0; j < keep; ++j) {
        out.pair_neighbors(row * keep + j, 0) = static_cast<std::int32_t>(row);
        out.pair_neighbors(row * keep + j, 1) = chosen[j];
      }
      out.local_scales[row] = scale[i];
    }, 1024);
    candidates.blocks[b] = std::vector<std::int32_t>();
  }
  candidates = CandidateItems();
  release_freed_memory();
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

}  // namespace detail

namespace detail {

void check_enough_points(std::size_t n, int n_neighbors, int n_FP) {
  const std::size_t needed = std::max<std::size_t>(7, static_cast<std::size_t>(n_neighbors) + static_cast<std::size_t>(n_FP));
  if (n < needed) {
    throw std::invalid_argument("Too few points to build pairs: " + std::to_string(n) + " points, but " +
                                std::to_string(n_neighbors) + " neighbours and " + std::to_string(n_FP) +
                                " further points per point need at least " + std::to_string(needed));
  }
}

void check_pair_counts(const FloatMatrix& X, int n_neighbors, int n_MN, int n_FP) {
  const std::size_t n = X.rows();
  detail::check_count(n_neighbors, 1, detail::neighbors_count, detail::CountCheck::pair_builder);
  detail::check_count(n_FP, 1, detail::FP_count, detail::CountCheck::pair_builder);
  detail::check_count(n_MN, 0, detail::MN_count, detail::CountCheck::pair_builder);
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::invalid_argument("Too many points for 32-bit point indices: " + std::to_string(n));
  }
  check_enough_points(n, n_neighbors, n_FP);
  if (X.cols() < 1) throw std::invalid_argument("The data matrix has no columns");
}

}  // namespace detail

namespace {

void say(bool verbose, const char* line) {
  if (verbose) std::cout << line << std::endl;
}

}  // namespace

namespace detail {

Pairs generate_pair_releasing(const FloatMatrix& X, FloatMatrix* releasable, int n_neighbors, int n_MN, int n_FP,
                              const std::string& distance, bool verbose) {
  check_pair_counts(X, n_neighbors, n_MN, n_FP);
  detail::check_finite(X);
  const auto n = static_cast<int>(X.rows());
  const int n_neighbors_extra = std::min(n_neighbors + detail::neighbor_extra, n - 1);
  const std::optional<std::int64_t> seed = global_random_state();
  const detail::Metric metric = detail::parse_metric(distance);

  // Within a run, the neighbour phase is the index and its queries (the
  // index about a fifth of the time, the selection little), then the pair
  // phase is MN and further sampling.
  constexpr double index_share = 0.2, queries_end = 0.95;
  detail::report_progress("neighbors", 0.0);
  Pairs pairs;
  {
    // The index lives only until the neighbours are chosen (select_neighbors
    // frees it): the samplers below measure on X itself.
    detail::NeighborIndex index =
        detail::build_index(X, metric, seed, detail::ItemOrder::locality, [&](double done) {
          if (detail::progress_due()) detail::report_progress("neighbors", index_share * done);
        });
    // While the index is searched it holds every row exactly as X does; a
    // caller that lends X lets it go for that time, and X is copied back out
    // of the index once the candidate lists have shrunk to the choices.
    const std::size_t cols = X.cols();
    const bool lent = releasable != nullptr && index.index->holds_rows();
    if (lent) *releasable = FloatMatrix();
    detail::report_progress("neighbors", index_share);
    detail::CandidateItems cand = detail::query_candidate_items(index, n_neighbors_extra, [&](double done) {
      detail::report_progress("neighbors", index_share + (queries_end - index_share) * done);
    });
    say(verbose, "Found nearest neighbor");
    say(verbose, "Calculated sigma");
    std::function<void(const detail::NeighborIndex&)> give_back;
    if (lent) give_back = [&](const detail::NeighborIndex& built) { *releasable = detail::rows_of_index(built, cols); };
    detail::NeighborSelection chosen =
        detail::select_neighbors(std::move(index), std::move(cand), n_neighbors, give_back);
    say(verbose, "Found scaled dist");
    pairs.pair_neighbors = std::move(chosen.pair_neighbors);
    pairs.local_scales = std::move(chosen.local_scales);
  }
  detail::report_progress("neighbors", 1.0);
  detail::report_progress("pairs", 0.0);
  const FloatMatrix& rows_now = releasable != nullptr ? *releasable : X;
  detail::complete_pairs(rows_now, pairs, n_neighbors, n_MN, n_FP, metric, seed);
  detail::report_progress("pairs", 1.0);
  return pairs;
}

}  // namespace detail

Pairs generate_pair(const FloatMatrix& X, int n_neighbors, int n_MN, int n_FP, const std::string& distance,
                    bool verbose) {
  return detail::generate_pair_releasing(X, nullptr, n_neighbors, n_MN, n_FP, distance, verbose);
}

FloatMatrix scale_dist(const FloatMatrix& knn_distance, std::span<const float> sig, const PairArray& nbrs) {
  const std::size_t n = knn_distance.rows();
  const std::size_t k = knn_distance.cols();
  if (nbrs.rows() != n || nbrs.cols() != k || sig.size() != n) {
    throw std::invalid_argument("scale_dist: distances " + detail::shape_text(n, k) + ", candidates " +
                                detail::shape_text(nbrs.rows(), nbrs.cols()) + " and " + std::to_string(sig.size()) +
                                " scales do not match");
  }
  FloatMatrix scaled(n, k);
  parallel_for(static_cast<std::int64_t>(n), [&](std::int64_t ii) {
    const auto i = static_cast<std::size_t>(ii);
    for (std::size_t j = 0; j < k; ++j) {
      const std::int32_t other = nbrs(i, j);
      if (other < 0 || static_cast<std::size_t>(other) >= n) {
        throw std::invalid_argument("scale_dist: candidate " + std::to_string(other) + " of point " +
                                    std::to_string(i) + " is not a point index below " + std::to_string(n));
      }
      const float d = knn_distance(i, j);
      scaled(i, j) = d * d / sig[i] / sig[static_cast<std::size_t>(other)];
    }
  });
  return scaled;
}

PairArray sample_neighbors_pair(const FloatMatrix& X, const FloatMatrix& scaled_dist, const PairArray& nbrs,
                                int n_neighbors) {
  const std::size_t n = X.rows();
  const std::size_t k = nbrs.cols();
  if (scaled_dist.rows() != n || nbrs.rows() != n || scaled_dist.cols() != k) {
    throw std::invalid_argument("sample_neighbors_pair: " + std::to_string(n) + " points, scaled distances " +
                                detail::shape_text(scaled_dist.rows(), scaled_dist.cols()) + " and candidates " +
                                detail::shape_text(nbrs.rows(), k) + " do not match");
  }
  if (n_neighbors < 1 || static_cast<std::size_t>(n_neighbors) > k) {
    throw std::invalid_argument("sample_neighbors_pair: cannot keep " + std::to_string(n_neighbors) +
                                " neighbours out of " + std::to_string(k) + " candidates");
  }
  const auto keep = static_cast<std::size_t>(n_neighbors);
  PairArray pairs(n * keep, 2);
  parallel_for(static_cast<std::int64_t>(n), [&](std::int64_t ii) {
    const auto i = static_cast<std::size_t>(ii);
    thread_local std::vector<std::uint32_t> order;
    order.resize(k);
    for (std::size_t j = 0; j < k; ++j) order[j] = static_cast<std::uint32_t>(j);
    const auto dist = scaled_dist.row(i);
    // Ascending, a not-a-number counting as the smallest value; ties keep the
    // index's order (nearest first).
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      const float x = dist[a], y = dist[b];
      if (std::isnan(y)) return false;
      return std::isnan(x) || x < y;
    });
    for (std::size_t j = 0; j < keep; ++j) {
      pairs(i * keep + j, 0) = static_cast<std::int32_t>(i);
      pairs(i * keep + j, 1) = nbrs(i, order[j]);
    }
  });
  return pairs;
}

}  // namespace tessel
