// How many CPUs the process may use: the affinity mask and the control group's
// CPU quota (internal; the parsing is separate so it can be tested on texts).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::detail {

// CPUs allowed by a cgroup v2 "cpu.max" text ("max 100000", "150000 100000"),
// rounded up; nullopt for no limit or a text that is not understood.
std::optional<int> cpu_max_limit(std::string_view cpu_max);
// The same for cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us texts.
std::optional<int> cfs_quota_limit(std::string_view quota, std::string_view period);

// The folders whose CPU limits apply to this process, from /proc/self/cgroup's
// text: its own cgroup and every ancestor up to the root, for v2 ("0::/a/b")
// and for v1's cpu controller ("4:cpu,cpuacct:/a/b"), below `root`.
struct CgroupFolders {
  std::vector<std::string> v2;  // each may hold cpu.max
  std::vector<std::string> v1;  // each may hold cpu.cfs_quota_us and cpu.cfs_period_us
};
CgroupFolders cgroup_folders(std::string_view proc_self_cgroup, const std::string& root = "/sys/fs/cgroup");

// The smallest limit found in the given folders' files (missing files ignored).
std::optional<int> cgroup_cpu_limit(const CgroupFolders& folders);

// CPUs in the affinity mask (the machine's count where the mask cannot be read).
int affinity_cpus();

}  // namespace tessel::detail
