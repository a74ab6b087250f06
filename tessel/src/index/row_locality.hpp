// The neighbour index's locality order of a table's rows (internal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <tessel/matrix.hpp>

namespace tessel::detail {

// The rows of X in locality order: a recursive halving at the median of the
// column with the largest range, down to groups of a few dozen rows, each
// group in row order. Deterministic and independent of the thread count;
// identical rows keep their relative order. Pieces whose rows take at most
// copy_bytes are halved to the end in a copy of their rows, which changes
// the pace, never the order (0: none is).
inline constexpr std::size_t locality_copy_bytes = std::size_t{4} << 20;
std::vector<std::int32_t> rows_by_locality(const FloatMatrix& X, std::size_t copy_bytes = locality_copy_bytes);

}  // namespace tessel::detail
