// The embedding run behind tessel() (internal), for callers that do not
// keep the run's pairs.
#pragma once

#include <tessel/tessel.hpp>

namespace tessel::detail {

// tessel() with the run's pair arrays handed back only when `keep_pairs`:
// otherwise they are released once the optimisation loop has built its own
// lists (unless `verbose`, whose loss lines read them), and the RunResult's
// pair arrays are empty.
RunResult run_embedding(FloatMatrix& X, int n_dims, int n_neighbors, int n_MN, int n_FP,
                        std::optional<PairArray> pair_neighbors, std::optional<PairArray> pair_MN,
                        std::optional<PairArray> pair_FP, const std::string& distance, double lr, int num_iters,
                        const Init& Yinit, bool apply_pca, bool verbose, bool intermediate, std::int64_t seed,
                        const ProgressCallback& progress, bool keep_pairs);

}  // namespace tessel::detail
