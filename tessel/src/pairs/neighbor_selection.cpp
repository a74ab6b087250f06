// Choosing each point's neighbours among its candidates: distances rescaled
// by the local scale of both end points, and the n_neighbors candidates with
// the smallest scaled distance kept.
#include "pairs/neighbor_selection.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <tessel/tessel.hpp>

#include "index/annoy_index.hpp"
#include "index/search_queue.hpp"
#include "pairs/count_messages.hpp"
#include "pairs/nan_first.hpp"
#include "system/parallel.hpp"
#include "system/release_memory.hpp"

namespace tessel {

namespace detail {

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

}  // namespace detail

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
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return detail::nan_first_less(dist[a], dist[b]); });
    for (std::size_t j = 0; j < keep; ++j) {
      pairs(i * keep + j, 0) = static_cast<std::int32_t>(i);
      pairs(i * keep + j, 1) = nbrs(i, order[j]);
    }
  });
  return pairs;
}

}  // namespace tessel
