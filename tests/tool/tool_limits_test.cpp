// The tool under the system's limits: running out of memory is reported as
// such, and threads the system will not start are reported by the tool itself,
// in its error report, rather than by the parallel runtime ending the process.
#include <sys/resource.h>

#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "tool_process.hpp"

namespace {

using ::testing::HasSubstr;
using tool_process::Outcome;

// The sanitizers reserve far more address space than any limit below.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

class ToolLimits : public tool_process::ScratchSuite<ToolLimits> {
 protected:
  static void SetUpTestSuite() {
    make_folder("tessel_tool_limits_");
    std::ofstream out(dir_ / "events.csv");
    out << "c1,c2,c3,c4,c5,c6,c7,c8,c9,c10,id\n";
    for (int i = 0; i < 60000; ++i) {
      for (int k = 0; k < 10; ++k) out << (i % 5) * 3 + ((i * 7 + k * 13) % 101) / 50.0 << ',';
      out << 'e' << i << '\n';
    }
  }
};

// Under a rising limit on address space, every run that started either
// succeeds or fails with the tool's report of not enough memory.
TEST_F(ToolLimits, RunningOutOfMemoryIsReportedAsSuch) {
  if (sanitized) GTEST_SKIP() << "address space limits do not apply to a sanitized build";
  int reported = 0;
  for (rlim_t mb : {24, 32, 40, 48, 64, 96, 128, 192, 256}) {
    if (!child_process::can_limit(RLIMIT_AS, mb << 20)) GTEST_SKIP() << "the address space limit cannot be set here";
    const Outcome o = child_process::run_limited({"-i", path("events.csv"), "-o", path("out.csv"), "--threads", "1",
                                                  "--seed", "1"},
                                                 dir_, {.file_size = {}, .address_space = mb << 20, .processes = {}});
    SCOPED_TRACE(std::to_string(mb) + " MB");
    if (o.out.find("Initializing Tessel") == std::string::npos) continue;  // did not get as far as starting
    if (o.status == 0) break;
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_THAT(o.out, HasSubstr("There was an error\nstd::bad_alloc: not enough memory while "));
    ++reported;
  }
  if (reported == 0) GTEST_SKIP() << "no limit tried fell between starting and finishing the run";
}

TEST_F(ToolLimits, ThreadsThatCannotStartAreReportedByTheTool) {
  if (sanitized) GTEST_SKIP() << "address space limits do not apply to a sanitized build";
  const rlim_t limit = rlim_t{150} << 20;
  if (!child_process::can_limit(RLIMIT_AS, limit)) GTEST_SKIP() << "the address space limit cannot be set here";
  // One thread runs within the limit; 256 threads' stacks do not fit in it.
  const Outcome one = child_process::run_limited({"-i", path("events.csv"), "-o", path("one.csv"), "--threads", "1",
                                                  "--seed", "1"},
                                                 dir_, {.file_size = {}, .address_space = limit, .processes = {}});
  if (one.status != 0) GTEST_SKIP() << "a single thread does not run within 150 MB here";
  const Outcome o = child_process::run_limited({"-i", path("events.csv"), "-o", path("many.csv"), "--threads", "256",
                                                "--seed", "1"},
                                               dir_, {.file_size = {}, .address_space = limit, .processes = {}});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("cannot start 256 threads: "));
  EXPECT_THAT(o.out, HasSubstr("It arose while starting the threads.\n\nCheck that Tessel is installed correctly."));
}

}  // namespace
