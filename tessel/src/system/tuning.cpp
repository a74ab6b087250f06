#include "system/tuning.hpp"

#include <mutex>

namespace tessel::detail {

namespace {

// Guarded as a whole, so a reader never sees half of a new tuning; it is
// read once per piece of work, never inside a loop.
std::mutex tuning_mutex;
Tuning current_tuning;

}  // namespace

Tuning tuning() {
  const std::lock_guard<std::mutex> lock(tuning_mutex);
  return current_tuning;
}

void set_tuning(const Tuning& tuning) {
  const std::lock_guard<std::mutex> lock(tuning_mutex);
  current_tuning = tuning;
}

}  // namespace tessel::detail
