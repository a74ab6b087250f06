// The loop's numbering of the points (internal).
#pragma once

#include <cstdint>
#include <vector>

#include <tessel/tessel.hpp>

namespace tessel::detail {

// A locality order of the rows of a layout: along a Hilbert curve through its
// first two coordinates (the first coordinate alone for one column). Ties and
// non-finite rows keep their row order, so the result is deterministic.
std::vector<std::int32_t> locality_order(const FloatMatrix& Y);

}  // namespace tessel::detail
