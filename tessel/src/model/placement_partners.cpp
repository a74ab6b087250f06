// The random side of placing new rows: each row's seed from its own values,
// and its MN and further partners among the fitted rows drawn from it.
#include "model/transform.hpp"

#include <bit>
#include <cmath>
#include <stdexcept>
#include <string>

#include <tessel/random.hpp>

#include "linalg/metric.hpp"
#include "pairs/nan_first.hpp"
#include "system/parallel.hpp"

namespace tessel::detail {

namespace {

// One splitmix64 step from z: every input bit reaches every output bit.
constexpr std::uint64_t mix(std::uint64_t z) { return splitmix64_mix(z + splitmix64_increment); }

// Streams of one row's draws.
constexpr std::uint64_t kMNStream = 1;
constexpr std::uint64_t kFurtherStream = 2;
constexpr int kMNDraws = mn_draws;

}  // namespace

void check_partners_possible(const Model& model) {
  const std::size_t n = model.rows.rows();
  if (model.n_MN < 0 || model.n_FP < 1 ||
      n < static_cast<std::size_t>(model.n_neighbors) + static_cast<std::size_t>(model.n_FP)) {
    throw std::invalid_argument("A model of " + std::to_string(n) + " fitted rows cannot give " +
                                std::to_string(model.n_MN) + " MN and " + std::to_string(model.n_FP) +
                                " further partners beside " + std::to_string(model.n_neighbors) + " neighbours");
  }
}

std::uint64_t placement_base(const Model& model) {
  if (model.random_state) return mix(static_cast<std::uint64_t>(*model.random_state));
  return thread_rng().next();
}

std::uint64_t row_seed(std::uint64_t base, std::span<const float> row) {
  std::uint64_t h = mix(base ^ row.size());
  for (const float v : row) {
    const float value = v == 0.0f ? 0.0f : v;  // -0 and 0 are the same value
    h = mix(h ^ std::bit_cast<std::uint32_t>(value));
  }
  return h;
}

PartnerPairs place_partners(const Model& model, const FloatMatrix& prepared, const PairArray& pair_neighbors,
                            std::span<const std::uint64_t> seeds) {
  check_placeable(model);
  check_partners_possible(model);
  const std::size_t n_new = prepared.rows();
  const auto k_nb = static_cast<std::size_t>(model.n_neighbors);
  const auto n_MN = static_cast<std::size_t>(model.n_MN);
  const auto n_FP = static_cast<std::size_t>(model.n_FP);
  if (seeds.size() != n_new || pair_neighbors.rows() != n_new * k_nb || prepared.cols() != model.rows.cols()) {
    throw std::invalid_argument("place_partners: rows, seeds and neighbour pairs do not match");
  }
  const int code = static_cast<int>(parse_metric(model.distance));
  const auto bound = static_cast<std::uint32_t>(model.rows.rows());
  PartnerPairs out{PairArray(n_new * n_MN, 2), PairArray(n_new * n_FP, 2)};
  parallel_for(static_cast<std::int64_t>(n_new), [&](std::int64_t ii) {
    const auto i = static_cast<std::size_t>(ii);
    const auto xi = prepared.row(i);
    Rng mn(mix(seeds[i] ^ kMNStream));
    for (std::size_t jj = 0; jj < n_MN; ++jj) {
      std::int32_t drawn[kMNDraws];
      float d[kMNDraws];
      for (int p = 0; p < kMNDraws; ++p) {
        drawn[p] = static_cast<std::int32_t>(mn.uniform(bound));
        d[p] = calculate_dist(xi, model.rows.row(static_cast<std::size_t>(drawn[p])), code);
      }
      out.pair_MN(i * n_MN + jj, 0) = static_cast<std::int32_t>(i);
      out.pair_MN(i * n_MN + jj, 1) = drawn[second_closest(d)];
    }
    // Distinct fitted rows outside the neighbour partners; enough remain
    // (check_partners_possible), so every draw finishes.
    Rng fp(mix(seeds[i] ^ kFurtherStream));
    const std::int32_t* reject = pair_neighbors.data() + i * k_nb * 2;
    const auto taken = [&](std::int32_t j, std::size_t placed) {
      for (std::size_t q = 0; q < k_nb; ++q)
        if (reject[2 * q + 1] == j) return true;
      for (std::size_t q = 0; q < placed; ++q)
        if (out.pair_FP(i * n_FP + q, 1) == j) return true;
      return false;
    };
    for (std::size_t k = 0; k < n_FP; ++k) {
      std::int32_t j;
      do {
        j = static_cast<std::int32_t>(fp.uniform(bound));
      } while (taken(j, k));
      out.pair_FP(i * n_FP + k, 0) = static_cast<std::int32_t>(i);
      out.pair_FP(i * n_FP + k, 1) = j;
    }
  }, /*grain=*/64);
  return out;
}

Weights placement_weights(int) { return {1.0, 0.0, 1.0}; }

}  // namespace tessel::detail
