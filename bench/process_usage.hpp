// What the benchmark process has used so far, for the benchmark programs.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace bench {

// CPU seconds of all the process's threads (user and system): on a shared
// machine steadier than the wall time for comparing changes, which also
// counts the time other processes held the cores.
inline double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Peak resident memory of the process so far.
inline long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

inline long peak_rss_mib() { return peak_rss_kib() / 1024; }

// A "Vm...:" line of /proc/self/status in KiB, or -1 where there is none.
inline long status_kib(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  const std::size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
      std::sscanf(line + length + 1, "%ld", &value);
      break;
    }
  }
  std::fclose(f);
  return value;
}

// Resident memory now, and the high-water mark since the start or the last
// successful reset_peak.
inline long current_rss_kib() { return status_kib("VmRSS"); }
inline long high_water_kib() { return status_kib("VmHWM"); }

// Starts a new high-water mark at the current resident size (Linux: "5" to
// /proc/self/clear_refs). False where that is refused or missing: the mark
// then keeps counting from the start of the process.
inline bool reset_peak() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool written = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && written;
}

}  // namespace bench
