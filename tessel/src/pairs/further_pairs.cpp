// Further pairs: random partners outside a point's neighbour partners, which
// push the layout apart.
//
// The partner (i, k) is position k of a fresh draw of n_FP distinct values that
// avoid the rejection list. Later positions of a draw never change position k,
// so a seeded draw stops at k: the kept values are those of a full draw, at
// about half the cost. Unseeded, only the distribution counts: every position
// of a draw of distinct values is, by symmetry, uniform over the values not
// rejected, and fresh draws are independent, so each partner is one uniform
// value drawn again while it is rejected — one draw a partner where the
// seeded path makes k + 1, each checked against the earlier ones.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <tessel/tessel.hpp>

#include "pairs/pair_sampling.hpp"
#include "system/parallel.hpp"

namespace tessel {

namespace {

bool contains(const std::int32_t* values, std::size_t count, std::int32_t x) {
  for (std::size_t q = 0; q < count; ++q) {
    if (values[q] == x) return true;
  }
  return false;
}

// Fills placed[0..last] with the first last + 1 positions of a draw: each
// position takes the first value in [0, maximum) that is neither placed
// earlier nor rejected. The caller has made sure enough values remain, so
// every position finishes.
std::int32_t draw_through(Rng& rng, int last, std::uint32_t maximum, std::span<const std::int32_t> reject,
                          std::int32_t* placed) {
  for (int p = 0; p <= last; ++p) {
    std::int32_t j;
    do {
      j = static_cast<std::int32_t>(rng.uniform(maximum));
    } while (contains(placed, static_cast<std::size_t>(p), j) || contains(reject.data(), reject.size(), j));
    placed[p] = j;
  }
  return placed[last];
}

PairArray sample_further(const FloatMatrix& X, const PairArray& pair_neighbors, int n_neighbors, int n_FP,
                         std::optional<std::int64_t> random_state) {
  const std::int32_t n = detail::point_count(X, "Further sampling");
  detail::check_further_request(n, pair_neighbors, n_neighbors, n_FP);
  PairArray pairs(static_cast<std::size_t>(n) * static_cast<std::size_t>(n_FP), 2);
  const auto bound = static_cast<std::uint32_t>(n);
  const auto k_nb = static_cast<std::size_t>(n_neighbors);

  // Draws are seeded per point, so runs handed to whichever thread is free
  // (one may be slowed by a busy machine) draw what a fixed split would.
  parallel_for_chunked(n, [&](std::int64_t i) {
    thread_local std::vector<std::int32_t> reject, placed;
    reject.resize(k_nb);
    placed.resize(static_cast<std::size_t>(n_FP));
    for (std::size_t q = 0; q < k_nb; ++q) reject[q] = pair_neighbors(static_cast<std::size_t>(i) * k_nb + q, 1);
    Rng seeded;
    Rng& rng = random_state ? seeded : thread_rng();
    for (int k = 0; k < n_FP; ++k) {
      const std::size_t row = static_cast<std::size_t>(i) * static_cast<std::size_t>(n_FP) + static_cast<std::size_t>(k);
      pairs(row, 0) = static_cast<std::int32_t>(i);
      if (random_state) {
        seeded.seed(detail::draw_seed(*random_state, i, n_FP, k));
        pairs(row, 1) = draw_through(rng, k, bound, reject, placed.data());
      } else {
        std::int32_t j;
        do {
          j = static_cast<std::int32_t>(rng.uniform(bound));
        } while (contains(reject.data(), reject.size(), j));
        pairs(row, 1) = j;
      }
    }
  }, /*chunk=*/256);
  return pairs;
}

}  // namespace

std::vector<std::int32_t> sample_FP(int n_samples, int maximum, std::span<const std::int32_t> reject_ind) {
  if (n_samples < 0) {
    throw std::invalid_argument("sample_FP: n_samples must be 0 or more, got " + std::to_string(n_samples));
  }
  std::vector<std::int32_t> placed(static_cast<std::size_t>(n_samples));
  if (n_samples == 0) return placed;
  const std::int64_t rejected = detail::distinct_in_range(reject_ind, maximum);
  if (static_cast<std::int64_t>(maximum) - rejected < n_samples) {
    throw std::invalid_argument("sample_FP: cannot draw " + std::to_string(n_samples) +
                                " distinct values from [0, " + std::to_string(maximum) + ") when " +
                                std::to_string(rejected) + " of them are rejected");
  }
  draw_through(thread_rng(), n_samples - 1, static_cast<std::uint32_t>(maximum), reject_ind, placed.data());
  return placed;
}

PairArray sample_FP_pair(const FloatMatrix& X, const PairArray& pair_neighbors, int n_neighbors, int n_FP) {
  return sample_further(X, pair_neighbors, n_neighbors, n_FP, std::nullopt);
}

PairArray sample_FP_pair_deterministic(const FloatMatrix& X, const PairArray& pair_neighbors, int n_neighbors,
                                       int n_FP, std::int64_t random_state) {
  return sample_further(X, pair_neighbors, n_neighbors, n_FP, random_state);
}

}  // namespace tessel
