#include "system/huge_pages.hpp"

#include <cstdint>

#include "system/tuning.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#include <tessel/out_of_memory.hpp>
#endif

namespace tessel::detail {

namespace {

// The whole huge pages inside [data, data + bytes): false when there are none.
bool huge_pages_inside(void* data, std::size_t bytes, void*& first, std::size_t& length) {
  if (data == nullptr || bytes < huge_page_threshold || !tuning().huge_pages) return false;
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t from = (begin + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
  const std::uintptr_t to = (begin + bytes) & ~(huge_page_bytes - 1);
  if (to <= from) return false;
  first = reinterpret_cast<void*>(from);
  length = to - from;
  return true;
}

}  // namespace

void collapse_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  void* first = nullptr;
  std::size_t length = 0;
  if (!huge_pages_inside(data, bytes, first, length)) return;
  (void)madvise(first, length, MADV_HUGEPAGE);
  // Linux's number for it, for headers older than the call.
  constexpr int collapse = 25;
  (void)madvise(first, length, collapse);  // refused on older systems: the pages stay as they are
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace tessel::detail

namespace tessel {

void advise_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  void* first = nullptr;
  std::size_t length = 0;
  // Refused (no such support, or switched off system-wide): the pages stay as
  // they are, which is only slower.
  if (detail::huge_pages_inside(data, bytes, first, length)) (void)madvise(first, length, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace tessel

namespace tessel::detail {

void* allocate_large(std::size_t bytes) {
  if (bytes < huge_page_threshold || !tuning().huge_pages) {
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) throw out_of_memory(bytes);
    return p;
  }
  // Whole huge pages, so that the last one is not left on small pages.
  if (bytes > std::numeric_limits<std::size_t>::max() - huge_page_bytes) throw out_of_memory(bytes);
  const std::size_t rounded = (bytes + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
  void* p = std::aligned_alloc(huge_page_bytes, rounded);
  if (p == nullptr) throw out_of_memory(rounded);
  advise_huge_pages(p, rounded);
  return p;
}

}  // namespace tessel::detail
