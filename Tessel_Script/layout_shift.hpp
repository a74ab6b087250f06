// The layout as it is written: every column moved to a smallest value of 1,
// and never a value that is not a finite number.
#pragma once

#include <vector>

#include <tessel/matrix.hpp>

namespace tessel_script {

// Moves every column so that its smallest value comes out at 1: v - (m - 1),
// both steps rounded to single precision. A column holding a not-a-number
// becomes all not-a-number, since its minimum is one. Returns the amount
// m - 1 subtracted from each column.
std::vector<float> shift_to_one(tessel::FloatMatrix& layout);

// Subtracts shifts[k] from every value of column k, rounded to single
// precision: rows placed on a saved map line up with its fitted table.
void apply_shift(tessel::FloatMatrix& layout, const std::vector<float>& shifts);

// Refuses (std::runtime_error) a layout holding a not-a-number or an infinite
// value, naming the first such row and column counted from 1: a layout that
// is not a set of points must never be written as if it were one.
void check_finite_layout(const tessel::FloatMatrix& layout);

}  // namespace tessel_script
