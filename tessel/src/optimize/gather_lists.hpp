// How a gradient pass walks the pair plan (internal to the pass and its
// four-wide kernel): the lists, the sweeps over the bands, and one point's
// entries in a sweep.
#pragma once

#include <cstdint>

#include "optimize/pair_plan.hpp"

namespace tessel::detail {


// Points per parallel work item: large enough to amortise the loop overhead,
// small enough to balance the threads. The blocks are fixed, not per thread,
// and handed to whichever thread is free: points differ in their number of
// pairs, and on a busy machine one thread may lag.
constexpr std::int64_t block_points = PairPlan::block_points;

// The lists as a pass reads them. Moving point q's entries are
// partner[offsets[q] .. offsets[q + 1]), its MN entries starting kind_start[2q]
// and its further ones kind_start[2q + 1] places in; the row of the entry
// `ahead` places further on (at most the plan's fetch margin) is fetched while
// an entry is used. A kind whose weight is zero is left out as a whole.
struct PassLists {
  const std::int64_t* offsets;
  const std::uint32_t* kind_start;
  const std::int32_t* partner;
  std::int64_t ahead;
  bool active[3];

  // The stretches of q's list a pass runs over: neighbouring kinds that take
  // part make one stretch. Returns how many (at most two) and the kind
  // boundaries mn_at and fp_at.
  int stretches(std::int64_t q, std::int64_t (&from)[2], std::int64_t (&to)[2], std::int64_t& mn_at,
                std::int64_t& fp_at) const {
    const std::int64_t begin = offsets[q], end = offsets[q + 1];
    mn_at = begin + kind_start[2 * q];
    fp_at = begin + kind_start[2 * q + 1];
    const std::int64_t bound[4] = {begin, mn_at, fp_at, end};
    int count = 0;
    for (int kind = 0; kind < 3; ++kind) {
      if (!active[kind] || bound[kind] == bound[kind + 1]) continue;
      if (count > 0 && to[count - 1] == bound[kind]) {
        to[count - 1] = bound[kind + 1];
      } else {
        from[count] = bound[kind];
        to[count] = bound[kind + 1];
        ++count;
      }
    }
    return count;
  }

  // The kind of the entry at place e of a list whose MN and further entries
  // start at mn_at and fp_at (the four-wide kernel applies the same rule by
  // compares on its lanes).
  static int kind_at(std::int64_t e, std::int64_t mn_at, std::int64_t fp_at) {
    return static_cast<int>(e >= mn_at) + static_cast<int>(e >= fp_at);
  }
};

// One sweep over the moving points. The first takes the lists; with bands,
// each sweep then takes one band's MN and further entries. The sums wait in
// `carry` between sweeps, and the last sweep writes them out.
struct Sweep {
  bool lists;                      // the lists' entries (the first sweep)
  const PairPlan::Band* band[2];   // and this band's MN and further entries, or none
  bool last;
  std::int64_t* carry;

  bool banded() const { return band[0] != nullptr || band[1] != nullptr; }
};

// The entries one sweep takes of one point, as stretches of an entry array
// whose kinds follow from the places mn_at and fp_at (a band's entries are
// all of one kind). `next` walks the bands' entries point by point.
struct PointEntries {
  const std::int32_t* partner[4];
  std::int64_t from[4], to[4], mn_at[4], fp_at[4];
  int count = 0;
};

inline void point_entries(const PassLists& lists, const Sweep& sweep, std::int64_t q, std::int64_t (&next)[2],
                          PointEntries& out) {
  out.count = 0;
  if (sweep.lists) {
    std::int64_t from[2], to[2], mn_at, fp_at;
    const int stretches = lists.stretches(q, from, to, mn_at, fp_at);
    for (int s = 0; s < stretches; ++s) {
      out.partner[out.count] = lists.partner;
      out.from[out.count] = from[s];
      out.to[out.count] = to[s];
      out.mn_at[out.count] = mn_at;
      out.fp_at[out.count] = fp_at;
      ++out.count;
    }
  }
  for (int k = 0; k < 2; ++k) {
    const PairPlan::Band* band = sweep.band[k];
    if (band == nullptr) continue;
    const std::int64_t begin = next[k];
    next[k] += band->count(static_cast<std::size_t>(q));
    if (next[k] > begin) {
      out.partner[out.count] = band->partner.data();
      out.from[out.count] = begin;
      out.to[out.count] = next[k];
      // MN from the first entry on (and further from past the last), or
      // further from the first.
      out.mn_at[out.count] = begin;
      out.fp_at[out.count] = k == 0 ? next[k] : begin;
      ++out.count;
    }
  }
}

}  // namespace tessel::detail
