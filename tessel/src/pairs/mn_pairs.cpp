// MN (moderately near) pairs: each partner is the second closest of six
// uniformly drawn points, which pulls moderately near points together during
// the early phases of the weight schedule.
//
// Every point writes only its own rows, so the loop over points runs in
// parallel. The deterministic variant reseeds before every (i, jj), which makes
// its result independent of the schedule; the unseeded variant draws from each
// thread's own generator, which changes which random numbers a row gets but
// not their distribution.
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <tessel/tessel.hpp>

#include "linalg/metric.hpp"
#include "pairs/nan_first.hpp"
#include "pairs/pair_sampling.hpp"
#include "system/parallel.hpp"

namespace tessel {

namespace {

constexpr int kDraws = detail::mn_draws;

using Kernel = float (*)(std::span<const float>, std::span<const float>);

// The kernel of every metric but angular, which is measured with both rows'
// lengths given.
Kernel kernel_for(detail::Metric metric) {
  switch (metric) {
    case detail::Metric::manhattan: return manhattan_dist;
    case detail::Metric::hamming: return hamming_dist;
    default: return euclid_dist;
  }
}

// Drawn rows are scattered over the whole matrix; asking for all of a point's
// rows before measuring lets their memory reads overlap, which matters once
// the data no longer fits in the cache.
void prefetch_row(std::span<const float> row) {
#if defined(__GNUC__)
  constexpr std::size_t kFloatsPerLine = 64 / sizeof(float);
  for (std::size_t k = 0; k < row.size(); k += kFloatsPerLine) __builtin_prefetch(row.data() + k);
#else
  (void)row;
#endif
}

PairArray sample_MN(const FloatMatrix& X, int n_MN, int option, std::optional<std::int64_t> random_state) {
  const std::int32_t n = detail::point_count(X, "MN sampling");
  const detail::Metric metric = detail::check_MN_request(n_MN, option);
  const bool angular = metric == detail::Metric::angular;
  PairArray pairs(static_cast<std::size_t>(n) * static_cast<std::size_t>(n_MN), 2);
  if (n_MN == 0) return pairs;
  const Kernel dist = kernel_for(metric);
  const auto bound = static_cast<std::uint32_t>(n);
  // Angular distances need both rows' lengths; each row's length is computed
  // once here instead of twice for every one of the 6 * n_MN draws of a point.
  std::vector<float> norms;
  if (angular) {
    norms.resize(static_cast<std::size_t>(n));
    parallel_for(n, [&](std::int64_t i) { norms[static_cast<std::size_t>(i)] = l2_norm(X.row(static_cast<std::size_t>(i))); });
  }

  // Draws are seeded per point, so runs handed to whichever thread is free
  // (one may be slowed by a busy machine) draw what a fixed split would.
  parallel_for_chunked(n, [&](std::int64_t i) {
    Rng seeded;
    Rng& rng = random_state ? seeded : thread_rng();
    const auto xi = X.row(static_cast<std::size_t>(i));
    // All 6 * n_MN draws of the point first, in (jj, position) order, so that
    // their rows are requested from memory together before any is measured.
    thread_local std::vector<std::int32_t> drawn;
    drawn.resize(static_cast<std::size_t>(kDraws) * static_cast<std::size_t>(n_MN));
    for (int jj = 0; jj < n_MN; ++jj) {
      if (random_state) seeded.seed(detail::draw_seed(*random_state, i, n_MN, jj));
      for (int p = 0; p < kDraws; ++p) {
        const auto j = rng.uniform(bound);
        drawn[static_cast<std::size_t>(jj * kDraws + p)] = static_cast<std::int32_t>(j);
        prefetch_row(X.row(j));
        if (!norms.empty()) prefetch_row(std::span<const float>(&norms[j], 1));
      }
    }
    for (int jj = 0; jj < n_MN; ++jj) {
      const std::int32_t* six = drawn.data() + static_cast<std::size_t>(jj * kDraws);
      float d[kDraws];
      for (int p = 0; p < kDraws; ++p) {
        const auto j = static_cast<std::size_t>(six[p]);
        d[p] = angular ? detail::angular_from_norms(xi, X.row(j), norms[static_cast<std::size_t>(i)], norms[j])
                           : dist(xi, X.row(j));
      }
      const int second = detail::second_closest(d);
      const std::size_t row = static_cast<std::size_t>(i) * static_cast<std::size_t>(n_MN) + static_cast<std::size_t>(jj);
      pairs(row, 0) = static_cast<std::int32_t>(i);
      pairs(row, 1) = six[second];
    }
  }, /*chunk=*/256);
  return pairs;
}

}  // namespace

PairArray sample_MN_pair(const FloatMatrix& X, int n_MN, int option) {
  return sample_MN(X, n_MN, option, std::nullopt);
}

PairArray sample_MN_pair_deterministic(const FloatMatrix& X, int n_MN, std::int64_t random_state, int option) {
  return sample_MN(X, n_MN, option, random_state);
}

}  // namespace tessel
