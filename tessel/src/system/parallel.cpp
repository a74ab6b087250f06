#include "system/parallel.hpp"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <tessel/threads.hpp>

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

namespace {
void* wait_for_start(void* gate) {
  auto* open = static_cast<std::atomic<bool>*>(gate);
  while (!open->load(std::memory_order_acquire)) std::this_thread::yield();
  return nullptr;
}
}  // namespace

void start_threads() {
  const int n = num_threads();
  // All of them alive at once, with the parallel runtime's default stacks,
  // as a parallel loop holds them.
  std::atomic<bool> open{false};
  std::vector<pthread_t> started;
  int error = 0;
  for (int k = 1; k < n && error == 0; ++k) {
    pthread_t t;
    error = ::pthread_create(&t, nullptr, wait_for_start, &open);
    if (error == 0) started.push_back(t);
  }
  open.store(true, std::memory_order_release);
  for (pthread_t t : started) ::pthread_join(t, nullptr);
  if (error != 0) {
    throw std::runtime_error("cannot start " + std::to_string(n) + " threads: " + std::strerror(error));
  }
  // The runtime keeps its team once made: the loops after this reuse it.
#pragma omp parallel num_threads(n)
  { }
}

namespace detail {
void store_exception(std::exception_ptr& slot) noexcept {
  static std::mutex guard;
  std::lock_guard<std::mutex> lock(guard);
  if (!slot) slot = std::current_exception();
}
}  // namespace detail

}  // namespace tessel
