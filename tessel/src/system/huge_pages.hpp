// Large arrays on 2 MiB pages (internal).
//
// The arrays a run reads at random — the layout the loop fetches partner rows
// from, the pair lists as their entries are placed, the neighbour index's
// nodes, the search's marks — span far more 4 KiB pages than the processor's
// address cache covers, so at a few million points nearly every fetch also
// walks the page tables, and the walk's own reads compete with the fetches
// for memory. Where the system offers transparent huge pages on request (the
// usual "madvise" setting), asking for them before the pages are first
// written backs such arrays with 2 MiB pages. It is advice only: where the
// system refuses it, nothing changes but speed, and no result depends on it.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>

#include <tessel/huge_pages.hpp>

namespace tessel::detail {

inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
// Below this an array is served as usual: a huge page for it would be mostly
// empty, and the address cache covers it anyway.
inline constexpr std::size_t huge_page_threshold = 2 * huge_page_bytes;

// tessel::advise_huge_pages, which is a no-op while the tuning's huge_pages
// is off (system/tuning.hpp): benchmarks switch it to compare; it decides how
// memory taken from then on is advised, not what any result is.
using tessel::advise_huge_pages;

// The same advice, and the pages of [data, data + bytes) already written
// gathered into huge pages in place, 2 MiB at a time (where the system can:
// Linux 6.1 on). For a block that was written before it could be advised.
void collapse_huge_pages(void* data, std::size_t bytes);

// `bytes` of uninitialised memory, released with std::free: from a 2 MiB
// boundary and advised as above when at least the threshold, from malloc
// otherwise. Throws std::bad_alloc.
void* allocate_large(std::size_t bytes);

// A std::vector allocator on allocate_large, for internal arrays that are
// large and read at random; vectors fill their elements after allocating, so
// those pages are written after the advice. Such a vector must not grow by
// reallocation once filled: moving an advised block can make the system copy
// its huge pages, holding them twice for a moment.
template <class T>
struct LargeBlockAllocator {
  using value_type = T;
  LargeBlockAllocator() = default;
  template <class U>
  LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocate_large(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }
  template <class U>
  bool operator==(const LargeBlockAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace tessel::detail
