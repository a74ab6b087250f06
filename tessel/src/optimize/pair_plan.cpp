#include "optimize/pair_plan.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <tessel/out_of_memory.hpp>

#include "optimize/pair_bands.hpp"
#include "system/parallel.hpp"

namespace tessel::detail {

PairPlan plan_points(std::size_t n, std::vector<std::int32_t> order, std::size_t fixed_rows) {
  if (fixed_rows > n) {
    throw std::invalid_argument("The pair plan: " + std::to_string(fixed_rows) + " fixed rows of only " +
                                std::to_string(n) + " points");
  }
  PairPlan plan;
  plan.n = n;
  plan.moving = n - fixed_rows;
  if (fixed_rows > 0) {
    if (order.empty()) {
      order.resize(n);
      std::iota(order.begin(), order.end(), 0);
    }
    // Moving points first, so the passes run over the plan rows [0, moving).
    std::stable_partition(order.begin(), order.end(),
                          [&](std::int32_t i) { return static_cast<std::size_t>(i) >= fixed_rows; });
  }
  plan.order = std::move(order);
  if (!plan.order.empty()) {
    plan.rank.assign(n, 0);
    for (std::size_t q = 0; q < n; ++q) plan.rank[static_cast<std::size_t>(plan.order[q])] = static_cast<std::int32_t>(q);
  }
  plan.offsets.assign(plan.moving + 1, 0);
  plan.kind_start.assign(2 * plan.moving, 0);
  return plan;
}

PartnerEntries::PartnerEntries(PartnerEntries&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PartnerEntries& PartnerEntries::operator=(PartnerEntries&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

PartnerEntries::~PartnerEntries() { std::free(data_); }

void PartnerEntries::reserve(std::size_t capacity) {
  if (data_ != nullptr || capacity == 0) return;
  if (capacity > std::numeric_limits<std::size_t>::max() / sizeof(std::int32_t)) throw std::bad_alloc();
  data_ = static_cast<std::int32_t*>(allocate_large(capacity * sizeof(std::int32_t)));
  capacity_ = capacity;
}

void PartnerEntries::resize(std::size_t size) {
  if (size == size_) return;
  if (size <= capacity_) {
    size_ = size;
    return;
  }
  if (size > std::numeric_limits<std::size_t>::max() / sizeof(std::int32_t)) throw std::bad_alloc();
  // Past the reserved room, or without one: realloc, which may move the block.
  // Growth here is never advised (a block on huge pages, moved, can be copied
  // whole); the loop's set-up reserves room enough never to come here.
  void* grown = std::realloc(data_, size * sizeof(std::int32_t));
  if (grown == nullptr) throw out_of_memory(size * sizeof(std::int32_t));
  data_ = static_cast<std::int32_t*>(grown);
  size_ = capacity_ = size;
}

namespace {

// Placing a kind's entries reads, for each pair, its points' plan numbers and
// their counters, and writes their entries, all at random (most partners are
// nowhere near in the plan's numbering). Asked for ahead in steps, since each
// place is known only once the step before has come: the plan numbers of the
// pair 2 * plan_fetch_rows rows on, the counters of the one plan_fetch_rows
// on and, while the entries are placed (the counters are then the cursors),
// the entries' slots of the one plan_fetch_rows / 2 on.
constexpr std::size_t plan_fetch_rows = 16;

inline void fetch_ahead(const PairPlan& plan, const std::int32_t* p, std::size_t r, std::size_t last,
                        const std::int64_t* counter, const std::int32_t* partner) {
  if (r + 2 * plan_fetch_rows < last && !plan.rank.empty()) {
    __builtin_prefetch(plan.rank.data() + p[2 * (r + 2 * plan_fetch_rows)]);
    __builtin_prefetch(plan.rank.data() + p[2 * (r + 2 * plan_fetch_rows) + 1]);
  }
  if (r + plan_fetch_rows < last) {
    const std::size_t i = plan.plan_index(static_cast<std::size_t>(p[2 * (r + plan_fetch_rows)]));
    const std::size_t j = plan.plan_index(static_cast<std::size_t>(p[2 * (r + plan_fetch_rows) + 1]));
    if (i < plan.moving) __builtin_prefetch(counter + i);
    if (j < plan.moving) __builtin_prefetch(counter + j);
  }
  if (partner != nullptr && r + plan_fetch_rows / 2 < last) {
    const std::size_t i = plan.plan_index(static_cast<std::size_t>(p[2 * (r + plan_fetch_rows / 2)]));
    const std::size_t j = plan.plan_index(static_cast<std::size_t>(p[2 * (r + plan_fetch_rows / 2) + 1]));
    if (i < plan.moving) __builtin_prefetch(partner + counter[i], 1);
    if (j < plan.moving) __builtin_prefetch(partner + counter[j], 1);
  }
}

}  // namespace

void plan_lists(PairPlan& plan, std::size_t kind, const PairArray& pairs) {
  if (kind != plan.kinds || kind > 2) {
    throw std::logic_error("The pair plan takes its lists kind by kind: neighbour, MN, further");
  }
  const std::size_t moving = plan.moving;
  const std::int32_t* p = pairs.data();
  const std::size_t m = pairs.rows();
  // The pair rows are taken in runs of consecutive rows, one per thread; in
  // every list a run's entries go after those of the runs before it, so each
  // list holds its pairs in row order however the rows were split. Nearly
  // every entry is placed at random (most partners are nowhere near in the
  // plan's numbering), so the runs share the waits on memory. Each run keeps
  // its own count and cursor for every point (8 bytes a point), hence at most
  // four runs.
  constexpr std::size_t most_runs = 4, fewest_rows = 1 << 14;
  const std::size_t runs =
      std::clamp<std::size_t>(std::min<std::size_t>(static_cast<std::size_t>(num_threads()), m / fewest_rows), 1, most_runs);
  auto rows_of = [&](std::size_t c) { return std::pair<std::size_t, std::size_t>(c * m / runs, (c + 1) * m / runs); };
  // Count each run's entries of every point; the counts become the runs'
  // placing cursors below.
  std::vector<std::vector<std::int64_t, LargeBlockAllocator<std::int64_t>>> cursor(runs);
  parallel_for(static_cast<std::int64_t>(runs), [&](std::int64_t c) {
    auto& counts = cursor[static_cast<std::size_t>(c)];
    counts.assign(moving, 0);
    const auto [first, last] = rows_of(static_cast<std::size_t>(c));
    for (std::size_t r = first; r < last; ++r) {
      fetch_ahead(plan, p, r, last, counts.data(), nullptr);
      const std::size_t i = plan.plan_index(static_cast<std::size_t>(p[2 * r]));
      const std::size_t j = plan.plan_index(static_cast<std::size_t>(p[2 * r + 1]));
      if (i < moving) ++counts[i];
      if (j < moving) ++counts[j];
    }
  });
  auto total = [&](std::size_t q) {
    std::int64_t t = 0;
    for (const auto& counts : cursor) t += counts[q];
    return t;
  };
  std::int64_t added = 0;
  for (std::size_t q = 0; q < moving; ++q) added += total(q);
  // Make room at the end of every list, moving the lists from the last point
  // back (each moves towards the end of the entries, so a list not yet moved
  // is never overwritten), and note where the new kind starts in each.
  std::int64_t* offsets = plan.offsets.data();
  const std::int64_t held = offsets[moving];
  const std::size_t margin = kind == 2 ? PairPlan::fetch_margin : 0;
  plan.partner.resize(static_cast<std::size_t>(held + added) + margin);
  std::int32_t* partner = plan.partner.data();
  constexpr std::int64_t widest = std::numeric_limits<std::uint32_t>::max();
  std::int64_t end = held;
  std::int64_t before = added;
  offsets[moving] = held + added;
  for (std::size_t q = moving; q-- > 0;) {
    const std::int64_t count = total(q);
    before -= count;
    const std::int64_t begin = offsets[q], length = end - begin;
    if (length + count > widest) throw std::length_error("The pair plan: a point in more than 2^32 - 1 pairs");
    if (kind > 0) plan.kind_start[2 * q + kind - 1] = static_cast<std::uint32_t>(length);
    // Kinds not placed yet start at the list's end.
    for (std::size_t later = kind; later < 2; ++later)
      plan.kind_start[2 * q + later] = static_cast<std::uint32_t>(length + count);
    if (before > 0 && length > 0) {
      std::memmove(partner + begin + before, partner + begin, static_cast<std::size_t>(length) * sizeof(std::int32_t));
    }
    offsets[q] = begin + before;
    end = begin;
    // Where each run's first entry of this kind for q goes.
    std::int64_t at = offsets[q] + length;
    for (auto& counts : cursor) at += std::exchange(counts[q], at);
  }
  std::fill_n(partner + held + added, margin, 0);
  // Place the entries in the pairs' row order, each run at its own cursors.
  parallel_for(static_cast<std::int64_t>(runs), [&](std::int64_t c) {
    std::int64_t* at = cursor[static_cast<std::size_t>(c)].data();
    const auto [first, last] = rows_of(static_cast<std::size_t>(c));
    for (std::size_t r = first; r < last; ++r) {
      fetch_ahead(plan, p, r, last, at, partner);
      const std::size_t i = plan.plan_index(static_cast<std::size_t>(p[2 * r]));
      const std::size_t j = plan.plan_index(static_cast<std::size_t>(p[2 * r + 1]));
      if (i < moving) partner[at[i]++] = static_cast<std::int32_t>(j);
      if (j < moving) partner[at[j]++] = static_cast<std::int32_t>(i);
    }
  });
  plan.kinds = kind + 1;
}

void PartnerEntries::shrink_to_fit() {
  if (data_ == nullptr || size_ == capacity_) return;
  // glibc shrinks a block where it is (a mapped one gives its pages back to
  // the system); where realloc fails, the room simply stays.
  void* kept = std::realloc(data_, std::max<std::size_t>(size_, 1) * sizeof(std::int32_t));
  if (kept == nullptr) return;
  data_ = static_cast<std::int32_t*>(kept);
  capacity_ = size_;
}

PairPlan make_pair_plan(std::size_t n, const PairArray& nb, const PairArray& mn, const PairArray& fp,
                        std::vector<std::int32_t> order, std::size_t fixed_rows, std::size_t band_rows) {
  PairPlan plan = plan_points(n, std::move(order), fixed_rows);
  plan_lists(plan, 0, nb);
  plan_lists(plan, 1, mn);
  plan_lists(plan, 2, fp);
  plan_bands(plan, band_rows);
  return plan;
}

}  // namespace tessel::detail
