// Bands of the pair plan (internal): the further and MN entries grouped by
// the rows of their partners, so that a pass keeps one band of layout rows in
// the cache at a time.
#pragma once

#include <cstddef>

#include "optimize/pair_plan.hpp"

namespace tessel::detail {

// Once every kind is placed: moves the further and then the MN entries into
// bands of `band_rows` plan rows (nothing when band_rows is 0 or covers every
// row); the lists keep the neighbour entries. Only sequential reads and
// writes of the entries, and the lists' room given back after each kind, so
// the most held at once is the lists and one copy of the further entries, as
// while their pair array was being placed.
void plan_bands(PairPlan& plan, std::size_t band_rows);

// The band the loop uses for a layout of n rows and `dims` columns on a
// processor whose last-level cache holds `cache_bytes` (0: not reported, taken
// as 8 MiB): half of that cache in layout rows, which then stay in the cache
// while a pass takes a band's entries, beside the entries and sums streaming
// through (a power of two of rows); but at most 16 bands, since every band
// costs a byte per point and a sweep over the points' sums. The bits do not
// depend on it.
std::size_t automatic_band_rows(std::size_t n, std::size_t dims, std::size_t cache_bytes);

}  // namespace tessel::detail
