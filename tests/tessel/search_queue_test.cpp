// The neighbour search's queue against a plain priority queue, and its packed
// entries against the (value, item) order they stand for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <queue>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <tessel/random.hpp>

#include "index/search_queue.hpp"

namespace {

using tessel::detail::Entries;
using tessel::detail::WalkQueue;

// Packing keeps the pair order, -0 and +0 equal, and gives back what went in.
TEST(SearchEntries, PackedFloatEntriesOrderAsTheirPairs) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> values = {-inf, -3.5f, -1e-30f, -0.0f, 0.0f, 1e-30f, 0.25f, 1.0f, 7e5f, inf};
  const std::vector<std::int32_t> items = {0, 1, 2, 1000, 0x7fffffff};
  using E = Entries<float>;
  for (const float a : values) {
    for (const std::int32_t i : items) {
      const auto x = E::make(a, i);
      EXPECT_EQ(E::item(x), i);
      EXPECT_EQ(E::value(x), a);  // -0 comes back as +0, which compares equal
      for (const float b : values) {
        for (const std::int32_t j : items) {
          const auto y = E::make(b, j);
          const std::pair<float, std::int32_t> p{a, i}, q{b, j};
          ASSERT_EQ(x < y, p < q) << a << "," << i << " vs " << b << "," << j;
          ASSERT_EQ(x == y, p == q) << a << "," << i << " vs " << b << "," << j;
        }
      }
    }
  }
}

// How the values of pushed entries are drawn.
enum class Pattern {
  walk,        // a pushed value never exceeds the value last taken, as in the walk
  mostly_walk, // now and then a value above the last one taken
  arbitrary,   // any value, negatives included
  few_values,  // many equal values: ties decided by the item
};

template <class T>
T draw_value(tessel::Rng& rng, Pattern pattern, T last) {
  const auto r = [&](std::uint32_t m) { return rng.uniform(m); };
  if constexpr (std::is_same_v<T, float>) {
    switch (pattern) {
      case Pattern::walk: return last - static_cast<float>(r(1000)) / 100.0f;
      case Pattern::mostly_walk: return last + (r(10) == 0 ? 1.0f : -1.0f) * static_cast<float>(r(1000)) / 100.0f;
      case Pattern::arbitrary: return static_cast<float>(rng.normal()) * 1e3f;
      case Pattern::few_values: return static_cast<float>(r(4)) - 1.0f;
    }
  } else {
    switch (pattern) {
      case Pattern::walk: return last - std::min<T>(last, r(5));
      case Pattern::mostly_walk: return r(10) == 0 ? last + r(5) : last - std::min<T>(last, r(5));
      case Pattern::arbitrary: return r(1u << 30);
      case Pattern::few_values: return r(4);
    }
  }
  return last;
}

// Random pushes and pops, the queue cleared with entries left in it now and
// then (the walk stops before its queue is empty and reuses it); every pop
// must give what a max priority queue of (value, item) gives.
template <class T>
void check_against_priority_queue(Pattern pattern, std::uint64_t seed) {
  using E = Entries<T>;
  tessel::Rng rng(seed);
  WalkQueue<T> queue;
  std::priority_queue<std::pair<T, std::int32_t>> reference;
  const T start = std::is_same_v<T, float> ? T(0) : T(1u << 20);
  T last = start;
  std::int32_t next_item = 0;
  for (int step = 0; step < 20000; ++step) {
    const std::uint32_t action = rng.uniform(100);
    if (action < 2) {
      queue.clear();
      reference = {};
      last = start;
    } else if (action < 55 || reference.empty()) {
      const T v = draw_value<T>(rng, pattern, last);
      const std::int32_t item =
          pattern == Pattern::few_values ? static_cast<std::int32_t>(rng.uniform(50)) : next_item++;
      queue.push(E::make(v, item));
      reference.emplace(v, item);
    } else {
      ASSERT_FALSE(queue.empty());
      const auto got = queue.pop();
      const auto want = reference.top();
      reference.pop();
      ASSERT_EQ(E::value(got), want.first) << "step " << step;
      ASSERT_EQ(E::item(got), want.second) << "step " << step;
      last = want.first;
    }
    ASSERT_EQ(queue.empty(), reference.empty()) << "step " << step;
  }
}

std::string pattern_name(Pattern p) {
  switch (p) {
    case Pattern::walk: return "walk";
    case Pattern::mostly_walk: return "mostly_walk";
    case Pattern::arbitrary: return "arbitrary";
    case Pattern::few_values: return "few_values";
  }
  return "unknown";
}

class SearchQueue : public ::testing::TestWithParam<Pattern> {};

TEST_P(SearchQueue, PopsInPriorityQueueOrder) {
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    check_against_priority_queue<float>(GetParam(), seed);
    check_against_priority_queue<std::uint64_t>(GetParam(), seed);
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, SearchQueue,
                         ::testing::Values(Pattern::walk, Pattern::mostly_walk, Pattern::arbitrary,
                                           Pattern::few_values),
                         [](const ::testing::TestParamInfo<Pattern>& info) { return pattern_name(info.param); });

// Narrowing before the selection of a search's nearest keeps every entry and
// a front holding the p smallest, in the arrangements that steer its sampled
// threshold: no order, ascending (the sample spread evenly), every sampled
// entry among the smallest (the threshold too low: the whole set is kept),
// and sets too small to narrow.
TEST(NarrowToSmallest, FrontHoldsThePSmallestAndNothingIsLost) {
  using E = Entries<float>;
  tessel::Rng rng(11);
  for (const std::size_t m : {std::size_t{100}, std::size_t{300}, std::size_t{1200}}) {
    for (const std::size_t p : {std::size_t{1}, std::size_t{61}, std::size_t{100}}) {
      for (const std::string arrangement : {"shuffled", "ascending", "sampled smallest"}) {
        std::vector<E::Entry> e(m);
        for (std::size_t r = 0; r < m; ++r) e[r] = E::make(static_cast<float>(rng.normal()), static_cast<std::int32_t>(r));
        std::vector<E::Entry> sorted = e;
        std::sort(sorted.begin(), sorted.end());
        if (arrangement == "ascending") {
          e = sorted;
        } else if (arrangement == "sampled smallest") {
          // Positions 0, 8, 16, ... get the smallest entries, the rest the others.
          std::size_t small = 0, large = (m + 7) / 8;
          for (std::size_t r = 0; r < m; ++r) e[r] = sorted[r % 8 == 0 ? small++ : large++];
        }
        const std::string where = arrangement + ", m " + std::to_string(m) + ", p " + std::to_string(p);
        const std::size_t among = tessel::detail::narrow_to_smallest(e.data(), m, p);
        ASSERT_GE(among, p) << where;
        ASSERT_LE(among, m) << where;
        std::vector<E::Entry> front(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(among));
        std::sort(front.begin(), front.end());
        ASSERT_TRUE(std::equal(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(p), front.begin())) << where;
        std::sort(e.begin(), e.end());
        ASSERT_EQ(e, sorted) << where;
      }
    }
  }
}

}  // namespace
