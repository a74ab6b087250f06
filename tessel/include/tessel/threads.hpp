#pragma once

namespace tessel {

// Number of threads the library's parallel loops use (default: available_cpus()).
int num_threads();
// Sets the number of threads for later parallel loops; n < 1 restores the
// default. Results never depend on this number.
void set_num_threads(int n);

// Starts the num_threads() threads of the parallel loops now, so that a
// system that cannot give them (a process or memory limit) is found before any
// work, as an error, instead of stopping the process from inside the parallel
// runtime later. Throws std::runtime_error "cannot start <n> threads: <reason>".
void start_threads();

// The CPUs this process may actually use: those in its affinity mask, fewer
// when its control group's CPU quota allows less (rounded up), at least 1.
// A job given 4 CPUs on a 64-core node gets 4, not 64. Read once per process.
int available_cpus();

}  // namespace tessel
