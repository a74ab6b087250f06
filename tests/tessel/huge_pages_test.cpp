// Large-block memory: where it starts, that it holds what is written to it
// whatever the advice, and that switching the advice off changes only how
// memory is taken. Whether the system grants huge pages is its own setting,
// so nothing here depends on it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "system/huge_pages.hpp"
#include "system/tuning.hpp"
#include "optimize/pair_plan.hpp"

namespace {

using tessel::detail::allocate_large;
using tessel::detail::huge_page_bytes;
using tessel::detail::huge_page_threshold;

bool on_huge_boundary(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % huge_page_bytes == 0; }

// Fills every byte with a pattern of its place, asks for huge pages over an
// unaligned part of it (and to gather the written pages into them), and
// checks that every byte is still there.
void expect_holds(unsigned char* p, std::size_t bytes) {
  for (std::size_t k = 0; k < bytes; ++k) p[k] = static_cast<unsigned char>(k * 7 + 3);
  tessel::advise_huge_pages(p + 4097, bytes - 4097);
  tessel::detail::collapse_huge_pages(p + 1, bytes - 1);
  for (std::size_t k = 0; k < bytes; k += 4093) {
    ASSERT_EQ(p[k], static_cast<unsigned char>(k * 7 + 3)) << "byte " << k << " of " << bytes;
  }
  ASSERT_EQ(p[bytes - 1], static_cast<unsigned char>((bytes - 1) * 7 + 3));
}

TEST(LargeBlocks, StartOnAHugePageFromTheThresholdAndHoldTheirBytes) {
  const tessel::detail::ScopedTuning restore(tessel::detail::tuning());
  struct Case {
    std::size_t bytes;
    bool on, aligned;
  };
  const Case cases[] = {
      {huge_page_threshold, true, true},
      {huge_page_threshold + 12345, true, true},  // rounded up to whole huge pages inside
      {5 * huge_page_bytes, false, false},        // switched off: plain malloc, any start
      {huge_page_threshold - 1, true, false},     // below the threshold: plain malloc
      {1, true, false},
  };
  for (const Case& c : cases) {
    tessel::detail::set_tuning({.huge_pages = c.on});
    auto* p = static_cast<unsigned char*>(allocate_large(c.bytes));
    ASSERT_NE(p, nullptr);
    if (c.aligned) {
      EXPECT_TRUE(on_huge_boundary(p)) << c.bytes << " bytes";
    }
    expect_holds(p, c.bytes);
    std::free(p);
  }
}

TEST(LargeBlocks, AdviceOnOddRangesLeavesThemAsTheyWere) {
  // Null, empty, small and unaligned ranges: the advice covers only whole
  // huge pages inside them, or nothing.
  tessel::advise_huge_pages(nullptr, 10 * huge_page_bytes);
  tessel::detail::collapse_huge_pages(nullptr, 10 * huge_page_bytes);
  std::vector<unsigned char> small(1000, 9);
  tessel::advise_huge_pages(small.data(), small.size());
  tessel::detail::collapse_huge_pages(small.data(), small.size());
  tessel::advise_huge_pages(small.data(), 0);
  EXPECT_EQ(std::accumulate(small.begin(), small.end(), 0u), 9000u);
  std::vector<unsigned char> big(3 * huge_page_bytes + 999);
  expect_holds(big.data() + 1, big.size() - 1);
}

TEST(LargeBlocks, VectorsOnTheAllocatorFillAndCopyAsUsual) {
  const tessel::detail::ScopedTuning restore(tessel::detail::tuning());
  for (const bool on : {true, false}) {
    tessel::detail::set_tuning({.huge_pages = on});
    const std::size_t n = huge_page_threshold / sizeof(std::int64_t) + 3;
    std::vector<std::int64_t, tessel::detail::LargeBlockAllocator<std::int64_t>> v(n, 0);
    EXPECT_EQ(std::accumulate(v.begin(), v.end(), std::int64_t{0}), 0);
    std::iota(v.begin(), v.end(), std::int64_t{-5});
    auto copy = v;
    ASSERT_EQ(copy.size(), n);
    EXPECT_EQ(copy.front(), -5);
    EXPECT_EQ(copy.back(), static_cast<std::int64_t>(n) - 6);
    if (on) {
      EXPECT_TRUE(on_huge_boundary(copy.data()));
    }
  }
}

// The loop's pair lists: reserved room is used in place, without moving the
// block; growing past it keeps every entry.
TEST(LargeBlocks, PairListEntriesGrowInTheirRoomAndPastIt) {
  tessel::detail::PartnerEntries entries;
  const std::size_t room = huge_page_threshold / sizeof(std::int32_t) + 100;
  entries.reserve(room);
  entries.resize(10);
  std::int32_t* const start = entries.data();
  for (std::int32_t k = 0; k < 10; ++k) start[k] = k;
  entries.resize(room);
  EXPECT_EQ(entries.data(), start);
  for (std::size_t k = 10; k < room; ++k) entries.data()[k] = static_cast<std::int32_t>(k);
  entries.reserve(5 * room);  // once in use: nothing
  entries.resize(3 * room);
  ASSERT_EQ(entries.size(), 3 * room);
  for (std::size_t k = 0; k < room; k += 101) ASSERT_EQ(entries.data()[k], static_cast<std::int32_t>(k)) << k;
  EXPECT_EQ(entries.data()[room - 1], static_cast<std::int32_t>(room - 1));
  tessel::detail::PartnerEntries moved(std::move(entries));
  EXPECT_EQ(moved.size(), 3 * room);
  EXPECT_EQ(moved.data()[7], 7);
}

}  // namespace
