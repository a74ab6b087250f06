// The embedding run behind tessel() (internal), for callers that do not
// keep the run's pairs.
#pragma once

#include <tessel/tessel.hpp>

namespace tessel::detail {

// tessel() with the run's pair arrays handed back only when `keep_pairs`:
// otherwise they are released once the optimisation loop has built its own
// lists (unless `verbose`, whose loss lines read them), and the RunResult's
// pair arrays are empty. With `release_rows` the caller gives X up: the run
// lets it go while the neighbour index holds a copy of it and once the pairs
// are built, and X is empty afterwards (the run's memory then is that much
// smaller); a caller that keeps X for later passes false.
RunResult run_embedding(FloatMatrix& X, int n_dims, int n_neighbors, int n_MN, int n_FP,
                        std::optional<PairArray> pair_neighbors, std::optional<PairArray> pair_MN,
                        std::optional<PairArray> pair_FP, const std::string& distance, double lr, int num_iters,
                        const Init& Yinit, bool apply_pca, bool verbose, bool intermediate, std::int64_t seed,
                        const ProgressCallback& progress, bool keep_pairs, bool release_rows = false);

}  // namespace tessel::detail
