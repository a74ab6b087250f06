// The preparation of the data before the neighbour search, with its record (internal).
#pragma once

#include <cstdint>
#include <string>

#include <tessel/matrix.hpp>
#include <tessel/model.hpp>

namespace tessel::detail {

// tessel::preprocess, returning what it did (kind, minimum and maximum, column
// means, singular vectors) so that new rows can be prepared the same way.
Preprocessing preprocess_recorded(FloatMatrix& X, const std::string& distance, bool apply_pca, std::int64_t seed,
                                  bool verbose, bool from_sample_pairs = false);

}  // namespace tessel::detail
