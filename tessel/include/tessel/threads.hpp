#pragma once

namespace tessel {

// Number of threads the library's parallel loops use (default: all cores).
int num_threads();
// Sets the number of threads for later parallel loops; n < 1 restores the
// default. Results never depend on this number.
void set_num_threads(int n);

}  // namespace tessel
