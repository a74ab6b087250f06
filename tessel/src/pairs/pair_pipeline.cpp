// All three pair arrays of a fit: the neighbour search and selection, then
// MN and further sampling, with the progress reports and messages between.
#include "pairs/pair_pipeline.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <tessel/tessel.hpp>

#include "index/annoy_index.hpp"
#include "linalg/finite_check.hpp"
#include "pairs/candidate_search.hpp"
#include "pairs/count_messages.hpp"
#include "pairs/neighbor_selection.hpp"
#include "pairs/pair_sampling.hpp"
#include "system/progress_report.hpp"
#include "system/verbose_line.hpp"

namespace tessel {

namespace {

using detail::say;

}  // namespace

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

}  // namespace tessel
