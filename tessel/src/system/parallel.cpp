#include "system/parallel.hpp"

#include <atomic>
#include <mutex>
#include <thread>

namespace tessel {

namespace {
std::atomic<int> requested_threads{0};

int default_threads() { return available_cpus(); }
}  // namespace

int num_threads() {
  const int n = requested_threads.load(std::memory_order_relaxed);
  return n > 0 ? n : default_threads();
}

void set_num_threads(int n) { requested_threads.store(n > 0 ? n : 0, std::memory_order_relaxed); }

namespace detail {
void store_exception(std::exception_ptr& slot) noexcept {
  static std::mutex guard;
  std::lock_guard<std::mutex> lock(guard);
  if (!slot) slot = std::current_exception();
}
}  // namespace detail

}  // namespace tessel
