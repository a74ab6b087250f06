// The table embedding job: read the event table, embed its measurements with
// one Tessel estimator, shift the layout to a minimum of 1, write the table.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <tessel/matrix.hpp>

#include "options.hpp"
#include "output/progress_display.hpp"

namespace tessel_script {

// Runs the job, printing its progress lines on `out`. Any failure propagates
// as the exception that caused it; `stage` then tells where it arose (e.g.
// "while reading the event table") for the error report. `progress`, when
// given, is told of the reading, the fit's phases and the writing, and is
// cleared before each line printed on `out`.
void run_job(const Settings& settings, std::ostream& out, std::string& stage, ProgressDisplay* progress = nullptr);

// Moves every column so that its smallest value comes out at 1: v - (m - 1),
// both steps rounded to single precision. A column holding a not-a-number
// becomes all not-a-number, since its minimum is one. Returns the amount
// m - 1 subtracted from each column.
std::vector<float> shift_to_one(tessel::FloatMatrix& layout);

// Subtracts shifts[k] from every value of column k, rounded to single
// precision: rows placed on a saved map line up with its fitted table.
void apply_shift(tessel::FloatMatrix& layout, const std::vector<float>& shifts);

}  // namespace tessel_script
