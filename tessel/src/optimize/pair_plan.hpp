// The loop's pair plan (internal): every moving point's list of the pairs it
// takes part in, built once per set of pair arrays, and the bands its further
// and MN entries may be moved into (optimize/pair_bands.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <tessel/tessel.hpp>

#include "system/huge_pages.hpp"

namespace tessel::detail {

// on the number of threads. It differs from tessel_grad only in rounding (one
// rounding per entry instead of one per addition).

// The entries of the pair lists, grown kind by kind. Within the room taken by
// reserve (the loop's set-up reserves all kinds' entries at once) growing
// only uses more of it: pages become resident as entries are written, and the
// room is advised for huge pages, since entries are placed at random places.
// Past it (or without it) the block grows with realloc, unadvised: a block
// the allocator has mapped on its own (any of a million points' lists) grows
// by moving its pages, not by a copy, so that growing never holds the old
// block beside the new one; smaller blocks may be copied.
class PartnerEntries {
 public:
  PartnerEntries() = default;
  PartnerEntries(PartnerEntries&& other) noexcept;
  PartnerEntries& operator=(PartnerEntries&& other) noexcept;
  PartnerEntries(const PartnerEntries&) = delete;
  PartnerEntries& operator=(const PartnerEntries&) = delete;
  ~PartnerEntries();

  // Room for `capacity` entries without reallocating; only before the first
  // resize (afterwards it does nothing).
  void reserve(std::size_t capacity);
  // Keeps the first min(size, size()) entries; entries added are unset.
  void resize(std::size_t size);
  // Gives back the room past size() (where realloc can; glibc shrinks in place).
  void shrink_to_fit();
  std::size_t size() const { return size_; }
  std::int32_t* data() { return data_; }
  const std::int32_t* data() const { return data_; }

 private:
  std::int32_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Incoming-pair lists of the moving points, built once per set of pair arrays.
// Points are renumbered into plan numbering: the `moving` points first, then
// the fixed ones, each group in the order asked for. `order[q]` is the
// original index of plan point q and `rank[i]` the plan index of original
// point i (both empty: identity, only when nothing is fixed). Moving point q's
// list is partner[offsets[q] .. offsets[q + 1]): its neighbour partners, then
// its MN partners from offsets[q] + kind_start[2q], then its further partners
// from offsets[q] + kind_start[2q + 1], each kind in the row order of its pair
// array, in plan numbering; a pair (i, i) appears twice in i's list. One list
// per point keeps a pass to one stream of entries and one loop per point; the
// kind starts let it leave out a kind as a whole. Fixed points have no lists:
// a pair of two fixed points costs nothing. A point's list and its order do
// not depend on the renumbering.
//
// Bands (plan_bands): in a layout larger than the processor's cache, nearly
// every further or MN partner's row comes from main memory, since those
// partners are drawn at random. With bands, the further and the MN entries
// leave the lists for one array per kind and band of `band_rows` consecutive
// plan rows, point by point, and a pass takes them band by band, each band's
// rows staying in the cache while every point takes its entries there. A
// point then takes its neighbour terms, then band by band its MN and its
// further terms; its sums are exact (optimize/exact_sum.hpp), so the bits
// depend neither on that order nor on the numbering or band_rows.
struct PairPlan {
  std::size_t n = 0;       // all points
  std::size_t moving = 0;  // points with lists: plan indices [0, moving)
  std::vector<std::int32_t> order;
  std::vector<std::int32_t, LargeBlockAllocator<std::int32_t>> rank;  // read at random while lists are placed
  std::vector<std::int64_t> offsets;
  std::vector<std::uint32_t> kind_start;
  PartnerEntries partner;
  std::size_t kinds = 0;  // kinds whose lists are built, in kind order
  // The most entries any moving point has (of every kind, in its list and its
  // bands): the range of a pass's sums follows from it (optimize/exact_sum.hpp).
  std::int64_t most_entries = 0;

  // Passes take the moving points in blocks of this many, handed to whichever
  // thread is free.
  static constexpr std::int64_t block_points = 1024;

  // One band's entries of one kind: moving point q's are the next count(q) entries
  // after those of the points before it; block_start[b] is where block b's
  // points' entries start. A count of 255 or more is kept in `large`.
  struct Band {
    std::vector<std::uint8_t, LargeBlockAllocator<std::uint8_t>> counts;
    std::vector<std::pair<std::int32_t, std::uint32_t>> large;  // (point, count), by point
    std::vector<std::int64_t> block_start;
    PartnerEntries partner;  // followed by fetch_margin zeros, as the lists

    // Point q's entries in the band: read for every point of every band at
    // every iteration, so the common case is inline and the rare one (255
    // or more) is not.
    std::uint32_t count(std::size_t q) const {
      const std::uint8_t c = counts[q];
      return c < 255 ? c : large_count(q);
    }
    std::uint32_t large_count(std::size_t q) const;
  };
  std::vector<Band> bands;     // further entries; empty: the further and MN entries are in the lists
  std::vector<Band> mn_bands;  // MN entries, band for band with `bands`

  // Once every kind is placed, the entries end with this many zeros, so that
  // a pass fetches rows that many entries ahead without checking where the
  // entries end.
  static constexpr std::size_t fetch_margin = 256;

  std::size_t original(std::size_t q) const { return order.empty() ? q : static_cast<std::size_t>(order[q]); }
  std::size_t plan_index(std::size_t i) const { return rank.empty() ? i : static_cast<std::size_t>(rank[i]); }
};

// Every index must lie in [0, n). `order` is a permutation of [0, n) (empty:
// identity) in which the rows [0, fixed_rows) are put after all the others,
// keeping their order within each group.
PairPlan make_pair_plan(std::size_t n, const PairArray& pair_neighbors, const PairArray& pair_MN,
                        const PairArray& pair_FP, std::vector<std::int32_t> order = {}, std::size_t fixed_rows = 0,
                        std::size_t band_rows = 0);

// The same in steps, so that a caller can let each pair array go as soon as
// its kind's entries are placed: plan_points numbers the points (every list
// empty), plan_lists adds the entries of one kind (0 neighbour, 1 MN, 2
// further, called in that order) from its pairs, whose indices must lie in
// [0, n). A pass needs all three kinds.
PairPlan plan_points(std::size_t n, std::vector<std::int32_t> order = {}, std::size_t fixed_rows = 0);
void plan_lists(PairPlan& plan, std::size_t kind, const PairArray& pairs);

}  // namespace tessel::detail
