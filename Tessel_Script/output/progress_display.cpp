#include "output/progress_display.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tessel_script {

namespace {

constexpr int bar_cells = 30;
// The bar is redrawn at most this often within a phase; a terminal over a slow
// link should not be flooded.
constexpr std::chrono::milliseconds redraw_interval{200};

std::string tenth_text(int tenth) {
  if (tenth <= 0) return "0";
  if (tenth >= 10) return "1";
  return "0." + std::to_string(tenth);
}

}  // namespace

ProgressDisplay::ProgressDisplay(ProgressStyle style, std::ostream& err, Clock::time_point started,
                                 Clock::duration bar_delay)
    : style_(style), err_(err), started_(started), bar_delay_(bar_delay) {}

ProgressDisplay::~ProgressDisplay() { clear(); }

void ProgressDisplay::report(std::string_view phase, double fraction) { report(phase, fraction, Clock::now()); }

void ProgressDisplay::report(std::string_view phase, double fraction, Clock::time_point now) {
  if (style_ == ProgressStyle::none) return;
  fraction = std::clamp(std::isnan(fraction) ? 0.0 : fraction, 0.0, 1.0);
  const bool new_phase = phase != phase_;
  if (new_phase) {
    phase_ = std::string(phase);
    tenth_ = -1;
  }
  fraction_ = fraction;
  if (style_ == ProgressStyle::lines) {
    // Tenths are taken downwards, so "1" means the phase is really done.
    const int tenth = static_cast<int>(std::floor(fraction * 10.0 + 1e-9));
    const bool due = new_phase || (phase_ == "optimize" && tenth > tenth_);
    if (!due) return;
    tenth_ = tenth;
    err_ << "progress " << phase_ << ' ' << tenth_text(tenth) << '\n' << std::flush;
    return;
  }
  if (now - started_ < bar_delay_) return;
  const int percent = static_cast<int>(std::floor(fraction * 100.0));
  if (!new_phase && shown_width_ > 0 && (percent == drawn_percent_ || now - drawn_at_ < redraw_interval)) return;
  draw(now);
}

void ProgressDisplay::draw(Clock::time_point now) {
  const int percent = static_cast<int>(std::floor(fraction_ * 100.0));
  const int filled = static_cast<int>(std::floor(fraction_ * bar_cells));
  std::string line = "Tessel " + phase_;
  line.resize(std::max<std::size_t>(line.size(), 18), ' ');
  line += " [" + std::string(static_cast<std::size_t>(filled), '#') +
          std::string(static_cast<std::size_t>(bar_cells - filled), '-') + "] ";
  char number[8];
  std::snprintf(number, sizeof number, "%3d%%", percent);
  line += number;
  const std::size_t width = line.size();
  // Spaces wipe whatever a longer earlier line left behind.
  if (width < shown_width_) line.append(shown_width_ - width, ' ');
  err_ << '\r' << line << std::flush;
  shown_width_ = std::max(width, shown_width_);
  drawn_at_ = now;
  drawn_percent_ = percent;
}

void ProgressDisplay::clear() {
  if (shown_width_ == 0) return;
  err_ << '\r' << std::string(shown_width_, ' ') << '\r' << std::flush;
  shown_width_ = 0;
  drawn_percent_ = -1;
}

}  // namespace tessel_script
