// Order-independent sums of a point's gradient terms (internal).
//
// Every term the pass forms is rounded to a whole count of a unit fixed for
// the pass and added to a 64-bit integer per coordinate. Integer additions do
// not depend on their order, so a point's sum is the same bits however its
// terms are grouped: band by band, four lanes at a time, on any number of
// threads, on any processor. The sum is rounded to single precision once,
// when it is stored.
//
// Range and resolution. A pass's terms are bounded by its weights: a term
// w c y_k / (s + d)^2 with d = 1 + |y|^2 is at most |w c| (9/16) sqrt(t/3) / t^2,
// t = s + 1, over every y (the bound B, rounded up to a power of two 2^E). The
// unit is 2^(E - H), so a term is at most 2^H units; H is 49 unless some point
// has more than 2^12 entries, and then as much smaller as keeps that point's
// sum below 2^62 units (H = 61 - ceil(log2 of the most entries)). The most
// entries are the pair plan's, so the unit, like the sums, does not depend on
// the bands or the numbering. A term is represented to
// within half a unit, 2^-(H + 1) of B: about 9e-16 B at H = 49; a sum of m terms
// to within m times that. The fit's terms are far larger than that resolution
// wherever a point has partners within a few thousand layout units.
//
// Beyond the range. A term of more than 2^(H + 1) units cannot come from
// finite coordinates and weights: it is infinite or NaN (a coordinate or a
// difference gone infinite). It is never converted: it marks the sum, and a
// marked sum is stored as NaN, as a floating-point sum of such a term would
// have been. A mark lies beyond 2^62 in size, where no sum of terms reaches,
// and the terms added after it (less than 2^62 in all) keep it there. A pass
// over finite weights and a layout whose coordinates are all finite and below
// 2^126 in size (so that no difference overflows) cannot meet such a term, and
// its four-wide kernel leaves the check out (layout_in_range).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tessel::detail {

// The unit of one pass's terms.
struct SumScale {
  double to_units;  // a term times this (a power of two): its count of units
  double limit;     // counts beyond this (or NaN): out of range
  double unit;      // the unit, 2^(E - H)
  bool finite;      // the bound is finite (the weights are)
};

// Rounding to a whole number by adding 1.5 x 2^52: exact for magnitudes up to
// 2^51, and the count is the difference of the bit patterns of the result and
// of the constant, so that lanes can add patterns and take the constant's
// away once for all of them (integer sums wrap, so that is exact).
inline constexpr double sum_round = 6755399441055744.0;
inline const std::uint64_t sum_round_bits = std::bit_cast<std::uint64_t>(sum_round);

// Places of the unit below the bound: at most 49, so that twice the bound,
// 2^50 units, is still rounded exactly by sum_round.
inline constexpr int sum_unit_places = 49;

// The scale of a pass whose kinds have shifts s[k] (added to d) and
// coefficients wc[k], those not `active` left out, for points of at most
// `most_entries` entries.
inline SumScale sum_scale(const double shift[3], const double wc[3], const bool active[3],
                          std::int64_t most_entries) {
  double bound = 0;
  for (int k = 0; k < 3; ++k) {
    if (!active[k]) continue;
    const double t = shift[k] + 1.0;
    bound = std::fmax(bound, std::fabs(wc[k]) * (9.0 / 16.0) * std::sqrt(t / 3.0) / (t * t));
  }
  SumScale s;
  s.finite = std::isfinite(bound) && !std::isnan(wc[0] + wc[1] + wc[2]);
  int e = 0;
  if (bound > 0 && s.finite) std::frexp(bound, &e);  // bound < 2^e
  // A point's sum stays below most_entries x 2^(H + 1) <= 2^62 units.
  const int entry_places = most_entries > 1 ? std::bit_width(static_cast<std::uint64_t>(most_entries - 1)) : 0;
  const int places = std::min(sum_unit_places, 61 - entry_places);
  s.to_units = std::ldexp(1.0, places - e);
  s.limit = std::ldexp(1.0, places + 1);
  s.unit = std::ldexp(1.0, e - places);
  return s;
}

// A marked sum: beyond 2^62 in size either way (compare as unsigned after
// adding 2^62); a sum of terms never is.
inline constexpr std::int64_t sum_mark = std::numeric_limits<std::int64_t>::min();
inline bool sum_marked(std::int64_t s) {
  return static_cast<std::uint64_t>(s) + (std::uint64_t{1} << 62) > (std::uint64_t{1} << 63);
}

// Wrapping addition (the mark's neighbourhood wraps around 2^63).
inline std::int64_t sum_add(std::int64_t s, std::int64_t count) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(s) + static_cast<std::uint64_t>(count));
}

// One term already in units (the term times to_units; the pass folds that
// power of two into its coefficients, which is exact) into a sum.
inline void add_scaled_term(std::int64_t& sum, double a, const SumScale& s) {
  if (!(std::fabs(a) <= s.limit)) {
    sum = sum_mark;
    return;
  }
  const std::uint64_t count = std::bit_cast<std::uint64_t>(a + sum_round) - sum_round_bits;
  sum = sum_add(sum, static_cast<std::int64_t>(count));
}

inline void add_term(std::int64_t& sum, double term, const SumScale& s) { add_scaled_term(sum, term * s.to_units, s); }

// The sum as single precision (NaN if marked): the count rounded once to
// single precision, then scaled by the unit (exact unless the value leaves
// single precision's normal range).
inline float sum_value(std::int64_t sum, const SumScale& s) {
  if (sum_marked(sum)) return std::numeric_limits<float>::quiet_NaN();
  return static_cast<float>(static_cast<double>(static_cast<float>(sum)) * s.unit);
}

}  // namespace tessel::detail
