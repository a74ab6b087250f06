// The search's queue and the ranking of what it collects (internal): entries
// (value, item), ordered as the pair is, by value and then by item.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessel::detail {

using SearchItem = std::int32_t;

// A (value, item) entry of the search's queue and of its ranking of the
// collected items, compared as the pair is: by value, then by item. Float
// values and the item are packed into one 64-bit word whose unsigned order is
// exactly that order, which makes a comparison one instruction; the walk
// spends much of its time comparing queue entries. Other value types keep the
// pair.
template <class T>
struct Entries {
  using Entry = std::pair<T, SearchItem>;
  static Entry make(T value, SearchItem item) { return {value, item}; }
  static T value(const Entry& e) { return e.first; }
  static SearchItem item(const Entry& e) { return e.second; }
};

template <>
struct Entries<float> {
  using Entry = std::uint64_t;
  static Entry make(float value, SearchItem item) {
    // + 0.0f turns -0 into +0: the pair calls them equal and so must the key.
    std::uint32_t b = std::bit_cast<std::uint32_t>(value + 0.0f);
    b = (b & sign) != 0 ? ~b : (b | sign);
    return (Entry{b} << 32) | static_cast<std::uint32_t>(item);  // items and nodes are >= 0
  }
  static float value(Entry e) {
    std::uint32_t b = static_cast<std::uint32_t>(e >> 32);
    b = (b & sign) != 0 ? (b & ~sign) : ~b;
    return std::bit_cast<float>(b);
  }
  static SearchItem item(Entry e) { return static_cast<SearchItem>(static_cast<std::uint32_t>(e)); }

 private:
  static constexpr std::uint32_t sign = 0x80000000u;
};

// Moves to the front of e[0 .. m) a set of entries holding its p smallest and
// returns that set's size (m when it cannot narrow); all m entries stay in
// e, in another order. The entries are distinct, so the p smallest are the
// same whichever set they are taken from. A full selection over the hundreds
// of entries a search measures spends most of its time on mispredicted
// comparisons; here a threshold is taken from a sample of every eighth entry,
// ranked so that about 2p + 16 entries are expected at or below it, and those
// are swapped to the front without a branch on the comparison. Should fewer
// than p come through (rarely), the whole set is the answer.
template <class Entry>
std::size_t narrow_to_smallest(Entry* e, std::size_t m, std::size_t p) {
  if constexpr (!std::is_integral_v<Entry>) {
    (void)e;
    (void)p;
    return m;
  } else {
    constexpr std::size_t step = 8, smallest = 256;
    if (p == 0 || m < smallest || m < 4 * p) return m;
    const std::size_t in_sample = m / step;
    const std::size_t rank = std::min(in_sample - 1, (2 * p + 16) / step);
    thread_local std::vector<Entry> sample;
    sample.resize(in_sample);
    for (std::size_t r = 0; r < in_sample; ++r) sample[r] = e[r * step];
    std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(rank), sample.end());
    const Entry threshold = sample[rank];
    std::size_t front = 0;
    for (std::size_t r = 0; r < m; ++r) {
      const Entry x = e[r], y = e[front];
      const bool in = x <= threshold;
      e[r] = in ? y : x;
      e[front] = in ? x : y;
      front += in ? 1 : 0;
    }
    return front >= p ? front : m;
  }
}

// The walk's queue: always yields its largest entry. Generic form: a binary
// heap.
template <class T>
class WalkQueue {
 public:
  using Entry = typename Entries<T>::Entry;
  void clear() { heap_.clear(); }
  bool empty() const { return heap_.empty(); }
  void push(Entry e) {
    heap_.push_back(e);
    std::push_heap(heap_.begin(), heap_.end());
  }
  Entry pop() {
    std::pop_heap(heap_.begin(), heap_.end());
    const Entry e = heap_.back();
    heap_.pop_back();
    return e;
  }

 private:
  std::vector<Entry> heap_;
};

// For packed float entries a radix heap, which suits the walk: a child's
// priority never exceeds its parent's, so almost every entry pushed is no
// larger than the last one taken, and such a queue costs a few instructions
// per entry where a binary heap spends many mispredicted branches. Entries are
// stored complemented (the largest entry is the smallest word). A pushed entry
// larger than the last one taken (a child inheriting its parent's priority
// with a higher node number) goes to a small heap that is emptied first: all
// it holds is larger than anything in the radix part.
template <>
class WalkQueue<float> {
 public:
  using Entry = std::uint64_t;
  void clear() {
    for (auto& b : buckets_) b.clear();
    ahead_.clear();
    last_ = 0;
    size_ = 0;
    filled_ = 0;
  }
  bool empty() const { return size_ == 0; }
  void push(Entry e) {
    ++size_;
    const Entry x = ~e;
    if (x < last_) {
      ahead_.push_back(x);
      std::push_heap(ahead_.begin(), ahead_.end(), std::greater<>());
    } else {
      put(x);
    }
  }
  Entry pop() {
    --size_;
    if (!ahead_.empty()) {
      std::pop_heap(ahead_.begin(), ahead_.end(), std::greater<>());
      const Entry x = ahead_.back();
      ahead_.pop_back();
      return ~x;
    }
    if (buckets_[0].empty()) {
      const std::size_t i = static_cast<std::size_t>(std::countr_zero(filled_)) + 1;
      auto& from = buckets_[i];
      last_ = *std::min_element(from.begin(), from.end());
      filled_ &= filled_ - 1;  // bucket i is the lowest filled one
      for (const Entry x : from) put(x);
      from.clear();
    }
    const Entry x = buckets_[0].back();
    buckets_[0].pop_back();
    return ~x;
  }

 private:
  // Bucket 0 holds the word equal to the last one taken; bucket b > 0 the words
  // whose highest bit differing from it is bit b - 1. Words put back from a
  // bucket land in lower ones, so the lowest filled bucket is emptied whole.
  void put(Entry x) {
    if (x == last_) {
      buckets_[0].push_back(x);
      return;
    }
    const int b = 64 - std::countl_zero(x ^ last_);
    buckets_[static_cast<std::size_t>(b)].push_back(x);
    filled_ |= std::uint64_t{1} << (b - 1);
  }
  std::array<std::vector<Entry>, 65> buckets_;
  std::vector<Entry> ahead_;
  Entry last_ = 0;
  std::size_t size_ = 0;
  std::uint64_t filled_ = 0;  // bit b - 1 set: bucket b > 0 holds words
};

}  // namespace tessel::detail
