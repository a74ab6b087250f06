// The refusal of data that holds a value that is not a finite number
// (internal).
#pragma once

#include <tessel/matrix.hpp>

namespace tessel::detail {

// Raises std::invalid_argument naming the first (row-major) entry of X that
// is not a finite number, as "row R, column C" counted from 1.
void check_finite(const FloatMatrix& X);

}  // namespace tessel::detail
