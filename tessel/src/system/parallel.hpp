// The one place that decides how the library's parallel loops run (internal).
#pragma once

#include <cstddef>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>

#include <tessel/threads.hpp>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tessel {

// Runs body(i) for i in [0, n) as a statically scheduled parallel loop, for
// items of about equal cost. Each
// call must write only state that belongs to its own i, so the result does not
// depend on the number of threads. Exceptions thrown by body are rethrown
// (the first one seen) after the loop.
//
// `grain` is the fewest items worth a thread of their own: a loop of fewer
// than 2 * grain items runs on the calling thread alone. Starting a team costs
// little on an idle machine, but on a busy one every join waits for a thread
// the scheduler may have put aside for milliseconds; a loop run 450 times per
// embedding over a small table would pay that each time.
template <class Body>
void parallel_for(std::int64_t n, Body&& body, std::int64_t grain = 1);

// The same, but the items are handed out in runs of `chunk` consecutive items
// to whichever thread is free, for loops whose items cost very differently
// (neighbour queries, whose cost follows the density around each row): a
// fixed split would leave one thread waiting while the other finishes the
// expensive part. Which thread runs an item never changes what it computes,
// so the result is that of parallel_for. Once a body has thrown, items not
// yet started are skipped: a failed or stopped loop ends early.
template <class Body>
void parallel_for_chunked(std::int64_t n, Body&& body, std::int64_t chunk, std::int64_t grain = 1);

namespace detail {
void store_exception(std::exception_ptr& slot) noexcept;

// Threads worth starting for n items of which each thread should get at least
// `grain`: never more than the items, nor than num_threads().
inline std::int64_t team_size(std::int64_t n, std::int64_t grain) {
  std::int64_t threads = num_threads();
  if (grain > 1) threads = std::min(threads, n / grain);
  return std::min(threads, n);
}
}  // namespace detail

template <class Body>
void parallel_for(std::int64_t n, Body&& body, std::int64_t grain) {
  if (n <= 0) return;
  const std::int64_t threads = detail::team_size(n, grain);
  if (threads <= 1) {
    for (std::int64_t i = 0; i < n; ++i) body(i);
    return;
  }
  std::exception_ptr failure;
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(static_cast<int>(threads))
#endif
  for (std::int64_t i = 0; i < n; ++i) {
    try {
      body(i);
    } catch (...) {
      detail::store_exception(failure);
    }
  }
  if (failure) std::rethrow_exception(failure);
}

template <class Body>
void parallel_for_chunked(std::int64_t n, Body&& body, std::int64_t chunk, std::int64_t grain) {
  if (n <= 0) return;
  const std::int64_t threads = detail::team_size(n, grain);
  if (threads <= 1) {
    for (std::int64_t i = 0; i < n; ++i) body(i);
    return;
  }
  const int run = static_cast<int>(std::clamp<std::int64_t>(chunk, 1, 1 << 20));
  std::exception_ptr failure;
  std::atomic<bool> failed{false};
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, run) num_threads(static_cast<int>(threads))
#endif
  for (std::int64_t i = 0; i < n; ++i) {
    if (failed.load(std::memory_order_relaxed)) continue;
    try {
      body(i);
    } catch (...) {
      detail::store_exception(failure);
      failed.store(true, std::memory_order_relaxed);
    }
  }
  (void)run;
  if (failure) std::rethrow_exception(failure);
}
}  // namespace tessel
