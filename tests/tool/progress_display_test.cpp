// The tool's progress display: machine-readable lines and the terminal bar,
// driven with chosen report times.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "output/progress_display.hpp"

namespace {

using tessel_script::ProgressDisplay;
using tessel_script::ProgressStyle;
using namespace std::chrono_literals;

const ProgressDisplay::Clock::time_point t0{};

// Lines: a phase is announced once however often it reports; the
// optimisation's tenths are each printed once, taken downwards, even when
// reports skip some or repeat them.
TEST(ProgressDisplay, LinesAnnouncePhasesAndTenthsOnce) {
  std::ostringstream err;
  {
    ProgressDisplay shown(ProgressStyle::lines, err, t0);
    shown.report("neighbors", 0.0, t0);
    shown.report("neighbors", 0.5, t0);
    shown.report("neighbors", 1.0, t0);
    shown.report("optimize", 0.0, t0);
    shown.report("optimize", 0.099, t0);
    shown.report("optimize", 0.1, t0);
    shown.report("optimize", 0.1, t0);
    shown.report("optimize", 0.35, t0);
    shown.report("optimize", 1.0, t0);
    shown.clear();  // nothing to take off: lines stay
  }
  EXPECT_EQ(err.str(),
            "progress neighbors 0\nprogress optimize 0\nprogress optimize 0.1\nprogress optimize 0.3\n"
            "progress optimize 1\n");
}

// The bar: nothing during the first seconds, then one line redrawn in place
// with carriage returns, wiped by clear() (and by the display's end).
TEST(ProgressDisplay, BarAppearsAfterTheDelayAndIsWipedAtTheEnd) {
  std::ostringstream err;
  ProgressDisplay shown(ProgressStyle::bar, err, t0, 3s);
  shown.report("neighbors", 0.5, t0 + 1s);
  EXPECT_EQ(err.str(), "");  // a short run leaves the terminal untouched

  shown.report("neighbors", 0.5, t0 + 4s);
  const std::string first = err.str();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), '\r');
  EXPECT_EQ(first.find('\n'), std::string::npos);
  EXPECT_NE(first.find("neighbors"), std::string::npos);
  EXPECT_NE(first.find(" 50%"), std::string::npos);

  shown.report("optimize", 0.25, t0 + 5s);
  const std::string second = err.str().substr(first.size());
  EXPECT_EQ(second.front(), '\r');
  EXPECT_NE(second.find("optimize"), std::string::npos);
  EXPECT_NE(second.find(" 25%"), std::string::npos);
  EXPECT_GE(second.size(), first.size());  // covers the earlier line entirely

  shown.clear();
  const std::string wiped = err.str().substr(first.size() + second.size());
  std::string blank(second.size() + 1, ' ');  // the earlier line's width between two returns
  blank.front() = blank.back() = '\r';
  EXPECT_EQ(wiped, blank);
  shown.clear();  // twice: nothing more
  EXPECT_EQ(err.str().size(), first.size() + second.size() + wiped.size());
}

}  // namespace
