// How the tool shows a run's progress on standard error: machine-readable
// lines for workflows (--progress), or a bar redrawn in place for a person at
// a terminal. Standard output never carries any of it.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>

namespace tessel_script {

enum class ProgressStyle {
  none,   // nothing shown
  lines,  // "progress <phase> <fraction>": each phase as it begins, and every tenth of the optimisation
  bar,    // one line redrawn with carriage returns once the run has taken a few seconds
};

class ProgressDisplay {
 public:
  using Clock = std::chrono::steady_clock;

  // `started` is when the run began: the bar stays hidden until `bar_delay`
  // has passed since then, so a short run leaves the terminal untouched.
  ProgressDisplay(ProgressStyle style, std::ostream& err, Clock::time_point started = Clock::now(),
                  Clock::duration bar_delay = std::chrono::seconds(3));
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // A report of the tool ("read", "write") or of the library's fit; `now` is
  // taken from the clock unless given.
  void report(std::string_view phase, double fraction);
  void report(std::string_view phase, double fraction, Clock::time_point now);

  // Takes the bar off the terminal (if shown) so that another message can be
  // printed; the next report draws it again.
  void clear();

 private:
  void draw(Clock::time_point now);

  ProgressStyle style_;
  std::ostream& err_;
  Clock::time_point started_;
  Clock::duration bar_delay_;
  std::string phase_;
  double fraction_ = 0.0;
  int tenth_ = -1;                 // last tenth printed in the current phase (lines)
  std::size_t shown_width_ = 0;    // characters of the bar on screen, 0 when none
  Clock::time_point drawn_at_{};
  int drawn_percent_ = -1;
};

}  // namespace tessel_script
