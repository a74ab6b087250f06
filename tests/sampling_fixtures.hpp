// Small inputs shared by the pair-sampling and neighbour-index tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <tessel/matrix.hpp>
#include <tessel/random.hpp>

namespace sampling_fixtures {

// n x d standard normal values, the same for the same seed.
inline tessel::FloatMatrix random_data(std::size_t n, std::size_t d, std::uint64_t seed) {
  tessel::Rng rng(seed);
  tessel::FloatMatrix X(n, d);
  for (float& v : X.values()) v = static_cast<float>(rng.normal());
  return X;
}

// Neighbour pairs grouped by point: point i's k partners are i + 1 ... i + k (mod n).
inline tessel::PairArray ring_neighbors(int n, int k) {
  tessel::PairArray pairs(static_cast<std::size_t>(n) * k, 2);
  for (int i = 0; i < n; ++i) {
    for (int q = 0; q < k; ++q) {
      pairs(i * k + q, 0) = i;
      pairs(i * k + q, 1) = (i + 1 + q) % n;
    }
  }
  return pairs;
}

// Gaussian clusters: `clusters` centres spread `spread` apart, unit noise.
inline tessel::FloatMatrix mixture(std::size_t n, std::size_t d, int clusters, float spread, std::uint64_t seed,
                                     std::vector<int>* labels = nullptr) {
  tessel::Rng rng(seed);
  tessel::FloatMatrix centres(static_cast<std::size_t>(clusters), d);
  for (float& v : centres.values()) v = static_cast<float>(rng.normal()) * spread;
  tessel::FloatMatrix X(n, d);
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<std::size_t>(i % static_cast<std::size_t>(clusters));
    if (labels) labels->push_back(static_cast<int>(c));
    for (std::size_t k = 0; k < d; ++k) X(i, k) = centres(c, k) + static_cast<float>(rng.normal());
  }
  return X;
}

}  // namespace sampling_fixtures
