// Completing caller-given neighbour pairs with sampled MN and further pairs.

#include <tessel/tessel.hpp>

#include "pairs/pair_sampling.hpp"

namespace tessel {

Pairs generate_pair_no_neighbors(const FloatMatrix& X, int n_neighbors, int n_MN, int n_FP,
                                 const PairArray& pair_neighbors, const std::string& distance, bool verbose) {
  const detail::Metric metric = detail::parse_metric(distance);
  // Every refusal comes before the first draw, so a bad neighbour array never
  // costs an MN sampling pass first.
  const std::int32_t n = detail::point_count(X, "Pair sampling");
  detail::check_MN_request(n_MN, static_cast<int>(metric));
  detail::check_further_request(n, pair_neighbors, n_neighbors, n_FP);

  Pairs pairs;
  pairs.pair_neighbors = pair_neighbors;
  const auto random_state = global_random_state();
  if (verbose && random_state) emit_message(MessageKind::info, "Triggered");
  detail::complete_pairs(X, pairs, n_neighbors, n_MN, n_FP, metric, random_state);
  return pairs;
}

}  // namespace tessel
