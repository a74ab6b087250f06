// What the benchmark process has used so far, for the benchmark programs.
#pragma once

#include <sys/resource.h>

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

}  // namespace bench
