// Progress reports of the run in progress on this thread (internal).
//
// The run driver installs the caller's callback for the length of a run; any
// phase reports with one call of report_progress, without the callback being
// passed down through the public pair and preprocessing functions. The current
// report is per thread, so a report made from a worker thread of a parallel
// loop goes nowhere: the callback only ever runs on the thread that started
// the run.
#pragma once

#include <chrono>
#include <string_view>

#include <tessel/progress.hpp>

namespace tessel::detail {

class ProgressScope {
 public:
  // Makes `callback` (possibly empty) the current report of this thread until
  // the scope ends; a scope inside another hides the outer one meanwhile.
  explicit ProgressScope(const ProgressCallback& callback);
  ~ProgressScope();
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

 private:
  friend void report_progress(std::string_view phase, double fraction);
  friend bool progress_due();
  const ProgressCallback& callback_;
  ProgressScope* outer_;
  std::chrono::steady_clock::time_point last_;
};

// Passes (phase, fraction) to the current callback, if any. Whatever the
// callback throws propagates to the caller.
void report_progress(std::string_view phase, double fraction);

// True when a callback is installed and a while (a quarter of a second) has
// passed since its last report: long loops report then, in addition to their
// fixed milestones, so a cancel is seen promptly even when a block is slow.
bool progress_due();

}  // namespace tessel::detail
