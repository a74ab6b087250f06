// Completing caller-given neighbour pairs with sampled MN and further pairs.
#include <iostream>

#include <tessel/tessel.hpp>

#include "pair_sampling.hpp"

namespace tessel {

Pairs generate_pair_no_neighbors(const FloatMatrix& X, int n_neighbors, int n_MN, int n_FP,
                                 const PairArray& pair_neighbors, const std::string& distance, bool verbose) {
  const int option = distance_to_option(distance);
  // Every refusal comes before the first draw, so a bad neighbour array never
  // costs an MN sampling pass first.
  const std::int32_t n = detail::point_count(X, "Pair sampling");
  detail::check_MN_request(n_MN, option);
  detail::check_further_request(n, pair_neighbors, n_neighbors, n_FP);

  Pairs pairs;
  pairs.pair_neighbors = pair_neighbors;
  if (const auto random_state = global_random_state()) {
    if (verbose) std::cout << "Triggered" << std::endl;
    pairs.pair_MN = sample_MN_pair_deterministic(X, n_MN, *random_state, option);
    pairs.pair_FP = sample_FP_pair_deterministic(X, pair_neighbors, n_neighbors, n_FP, *random_state);
  } else {
    pairs.pair_MN = sample_MN_pair(X, n_MN, option);
    pairs.pair_FP = sample_FP_pair(X, pair_neighbors, n_neighbors, n_FP);
  }
  return pairs;
}

}  // namespace tessel
