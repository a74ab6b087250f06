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

// The band the loop uses for a layout of n rows and `dims` columns: 8 MiB of
// layout rows, which stay in the cache of the processors we run on while a
// pass takes a band's entries (a power of two, 2^20 rows in two columns), but
// at most 16 bands, since every band costs a byte per point (beyond 16 x 8 MiB
// of layout the bands outgrow the cache and help less).
std::size_t automatic_band_rows(std::size_t n, std::size_t dims);

}  // namespace tessel::detail
