// Small fitted models shared by the model-file and placement tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <tessel/tessel.hpp>

#include "support.hpp"

namespace model_fixtures {

// test_support::mixture with the shift as the sixth argument, no labels.
inline tessel::FloatMatrix mixture(std::size_t n, std::size_t d, int clusters, float spread, std::uint64_t seed,
                                   float offset = 0.0f) {
  return test_support::mixture(n, d, clusters, spread, seed, nullptr, offset);
}

// A seeded, short fit of X; the estimator keeps the model in model_.
inline tessel::Tessel fitted(const tessel::FloatMatrix& X, const std::string& distance = "euclidean",
                             int n_neighbors = 10, int num_iters = 60) {
  tessel::Params p;
  p.n_neighbors = n_neighbors;
  p.distance = distance;
  p.num_iters = num_iters;
  p.random_state = 3;
  tessel::Tessel estimator(p);
  estimator.fit(X);
  return estimator;
}

// The three ways a fit prepares its data, each with its raw fitted rows.
struct Case {
  std::string name;
  std::string distance;
  tessel::FloatMatrix X;
};

inline std::vector<Case> preparation_cases() {
  tessel::FloatMatrix bits = mixture(240, 40, 4, 2.0f, 12);
  for (float& v : bits.values()) v = v > 0.0f ? 1.0f : 0.0f;
  return {
      {"normalised", "euclidean", mixture(400, 8, 5, 6.0f, 10, 20.0f)},
      {"reduced", "angular", mixture(160, 120, 4, 3.0f, 11)},
      {"as_given", "hamming", bits},
  };
}

}  // namespace model_fixtures
