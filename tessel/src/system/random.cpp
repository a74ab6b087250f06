#include <tessel/random.hpp>

#include <atomic>
#include <chrono>
#include <random>

namespace tessel {

namespace {
// One entropy read per process; every thread's generator is seeded from it and
// a distinct per-thread counter, so threads never share a stream.
std::uint64_t process_entropy() {
  static const std::uint64_t value = [] {
    std::random_device device;
    std::uint64_t v = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    v ^= static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    return v;
  }();
  return value;
}
std::atomic<std::uint64_t> thread_counter{0};
}  // namespace

Rng& thread_rng() {
  thread_local Rng rng(process_entropy() + 0xD1B54A32D192ED03ULL * (thread_counter.fetch_add(1) + 1));
  return rng;
}

}  // namespace tessel
