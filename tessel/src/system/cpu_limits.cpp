#include "system/cpu_limits.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include <tessel/threads.hpp>

namespace tessel::detail {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::optional<long long> whole(std::string_view s) {
  s = trim(s);
  long long v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int> quota_cpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  const long long cpus = (quota + period - 1) / period;
  return static_cast<int>(std::min<long long>(cpus, std::numeric_limits<int>::max()));
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// "/a/b" below root: root/a/b, root/a, root.
void add_with_ancestors(std::vector<std::string>& out, const std::string& root, std::string_view path) {
  std::string p(trim(path));
  while (!p.empty() && p.back() == '/') p.pop_back();
  for (;;) {
    out.push_back(root + p);
    const std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) break;
    p.resize(slash);
  }
}

}  // namespace

std::optional<int> cpu_max_limit(std::string_view cpu_max) {
  cpu_max = trim(cpu_max);
  const std::size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (trim(cpu_max.substr(0, space)) == "max") return std::nullopt;
  const auto quota = whole(cpu_max.substr(0, space));
  const auto period = whole(cpu_max.substr(space + 1));
  if (!quota || !period) return std::nullopt;
  return quota_cpus(*quota, *period);
}

std::optional<int> cfs_quota_limit(std::string_view quota, std::string_view period) {
  const auto q = whole(quota);
  const auto p = whole(period);
  if (!q || !p) return std::nullopt;
  return quota_cpus(*q, *p);
}

CgroupFolders cgroup_folders(std::string_view text, const std::string& root) {
  CgroupFolders folders;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty()) {
      add_with_ancestors(folders.v2, root, path);
      continue;
    }
    std::string_view rest = controllers;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view name = rest.substr(0, comma);
      if (name == "cpu") {
        add_with_ancestors(folders.v1, root + "/" + std::string(controllers), path);
        break;
      }
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return folders;
}

std::optional<int> cgroup_cpu_limit(const CgroupFolders& folders) {
  std::optional<int> limit;
  const auto take = [&](std::optional<int> found) {
    if (found && (!limit || *found < *limit)) limit = found;
  };
  for (const std::string& folder : folders.v2) {
    if (auto text = read_file(folder + "/cpu.max")) take(cpu_max_limit(*text));
  }
  for (const std::string& folder : folders.v1) {
    auto quota = read_file(folder + "/cpu.cfs_quota_us");
    auto period = read_file(folder + "/cpu.cfs_period_us");
    if (quota && period) take(cfs_quota_limit(*quota, *period));
  }
  return limit;
}

int affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : static_cast<int>(hw);
}

}  // namespace tessel::detail

namespace tessel {

int available_cpus() {
  static const int cpus = [] {
    int n = detail::affinity_cpus();
    if (auto text = detail::read_file("/proc/self/cgroup")) {
      if (auto limit = detail::cgroup_cpu_limit(detail::cgroup_folders(*text))) n = std::min(n, *limit);
    }
    return std::max(n, 1);
  }();
  return cpus;
}

}  // namespace tessel
