// Progress reports and cancellation of a fit.
#pragma once

#include <functional>
#include <string_view>

namespace tessel {

// Called on the thread that called fit (never from worker threads), between
// blocks of work, about every few hundred milliseconds at most during long
// phases. `phase` is one of "preprocess", "neighbors", "pairs", "optimize";
// `fraction` in [0, 1] within the phase, nondecreasing, and every phase a run
// enters ends with a report of 1. To stop the run the callback throws; the
// exception propagates out of fit unchanged and the estimator keeps its
// previous state. The callback never changes a result.
using ProgressCallback = std::function<void(std::string_view phase, double fraction)>;

}  // namespace tessel
