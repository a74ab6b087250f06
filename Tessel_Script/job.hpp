// The table embedding job: read the event table, embed its measurements with
// one Tessel estimator (or place them on a saved map), shift the layout to a
// minimum of 1, write the outputs, all of them or none.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <tessel/matrix.hpp>

#include "layout_shift.hpp"
#include "options.hpp"
#include "output/progress_display.hpp"

namespace tessel_script {

// Runs the job, printing its progress lines on `out`. Any failure propagates
// as the exception that caused it; `stage` then tells where it arose (e.g.
// "while reading the event table") for the error report. `progress`, when
// given, is told of the reading, the fit's phases and the writing, and is
// cleared before each line printed on `out`.
void run_job(const Settings& settings, std::ostream& out, std::string& stage, ProgressDisplay* progress = nullptr);

}  // namespace tessel_script
