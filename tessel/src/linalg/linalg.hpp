// The decompositions' pieces the library reaches beyond the public header (internal).
#pragma once

#include <cstdint>

#include <tessel/matrix.hpp>

namespace tessel::detail {

// truncated_svd_scores, also handing back the right singular vectors the
// scores were projected on (X.cols() x k, single precision).
FloatMatrix truncated_svd_scores(const FloatMatrix& X, int k, std::int64_t seed, FloatMatrix& components);

}  // namespace tessel::detail
