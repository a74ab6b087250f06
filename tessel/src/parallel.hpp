// The one place that decides how the library's parallel loops run (internal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

#include <tessel/threads.hpp>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tessel {

// Runs body(i) for i in [0, n) as a statically scheduled parallel loop. Each
// call must write only state that belongs to its own i, so the result does not
// depend on the number of threads. Exceptions thrown by body are rethrown
// (the first one seen) after the loop.
template <class Body>
void parallel_for(std::int64_t n, Body&& body);

namespace detail {
void store_exception(std::exception_ptr& slot) noexcept;
}

template <class Body>
void parallel_for(std::int64_t n, Body&& body) {
  std::exception_ptr failure;
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(num_threads())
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
}  // namespace tessel
