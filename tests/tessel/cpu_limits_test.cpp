// The default thread count follows the CPUs the process may use, not the
// machine's core count: the quota texts of both cgroup versions, the folders
// whose limits apply, and the affinity mask.
#include "system/cpu_limits.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tessel/threads.hpp>

namespace {

using tessel::detail::cfs_quota_limit;
using tessel::detail::cpu_max_limit;

struct QuotaCase {
  const char* text;
  std::optional<int> cpus;
};

TEST(CpuLimits, CpuMaxTexts) {
  const QuotaCase cases[] = {
      {"max 100000\n", std::nullopt},   // no limit
      {"400000 100000\n", 4},
      {"150000 100000", 2},              // a fraction of a CPU still needs a thread
      {"50000 100000\n", 1},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"-1 100000", std::nullopt},
      {"100000 0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_max_limit(c.text), c.cpus) << '"' << c.text << '"';
}

TEST(CpuLimits, CfsQuotaTexts) {
  EXPECT_EQ(cfs_quota_limit("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(cfs_quota_limit("300000\n", "100000\n"), 3);
  EXPECT_EQ(cfs_quota_limit("250000", "100000"), 3);
  EXPECT_EQ(cfs_quota_limit("x", "100000"), std::nullopt);
}

TEST(CpuLimits, FoldersOfBothVersionsWithTheirAncestors) {
  const auto folders = tessel::detail::cgroup_folders(
      "12:memory:/job/7\n4:cpu,cpuacct:/job/7\n0::/slurm/job_7/step_0\n", "/cg");
  EXPECT_THAT(folders.v2, testing::ElementsAre("/cg/slurm/job_7/step_0", "/cg/slurm/job_7", "/cg/slurm", "/cg"));
  EXPECT_THAT(folders.v1, testing::ElementsAre("/cg/cpu,cpuacct/job/7", "/cg/cpu,cpuacct/job", "/cg/cpu,cpuacct"));
  const auto root_only = tessel::detail::cgroup_folders("0::/\n", "/cg");
  EXPECT_THAT(root_only.v2, testing::ElementsAre("/cg"));
}

TEST(CpuLimits, SmallestLimitAlongTheFoldersWins) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("tessel_cpu_limits_" + std::to_string(::getpid()));
  fs::create_directories(root / "a" / "b");
  std::ofstream(root / "cpu.max") << "max 100000\n";
  std::ofstream(root / "a" / "cpu.max") << "200000 100000\n";
  std::ofstream(root / "a" / "b" / "cpu.max") << "600000 100000\n";
  tessel::detail::CgroupFolders folders;
  folders.v2 = {(root / "a" / "b").string(), (root / "a").string(), root.string(), (root / "missing").string()};
  EXPECT_EQ(tessel::detail::cgroup_cpu_limit(folders), 2);
  folders.v2 = {root.string()};
  EXPECT_EQ(tessel::detail::cgroup_cpu_limit(folders), std::nullopt);
  fs::remove_all(root);
}

// A process confined to one CPU defaults to one thread, whatever the machine has.
TEST(CpuLimits, AffinityMaskBoundsTheDefault) {
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  int first = -1;
  for (int c = 0; c < CPU_SETSIZE && first < 0; ++c) {
    if (CPU_ISSET(c, &mine)) first = c;
  }
  ASSERT_GE(first, 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(3);
    ::_exit(tessel::available_cpus() == 1 && tessel::num_threads() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(tessel::available_cpus(), 1);
  EXPECT_LE(tessel::available_cpus(), CPU_COUNT(&mine));
}

}  // namespace
