// Order-independent sums of a point's gradient terms (internal).
//
// Every term the pass forms is turned into an integer count of a fixed unit
// and added to a 128-bit integer per coordinate. Integer additions do not
// depend on their order, so a point's sum is the same bits however its terms
// are grouped: band by band, four lanes at a time, on any number of threads.
// The sum is rounded to single precision once, when it is stored.
//
// Range and resolution. A pass's terms are bounded by its weights: a term
// w c y_k / (s + d)^2 with d = 1 + |y|^2 is at most |w c| (9/16) sqrt(t/3) / t^2,
// t = s + 1, over every y (sum_scale). With B that bound, rounded up to a
// power of two 2^E, a term is split into a count of 2^(E - 40) (at most 2^41 in
// size, exact as a double) and the rest as a count of 2^(E - 80), rounded to
// nearest: each term is represented to within 2^(E - 81), about 4e-25 B, and a
// sum of m terms to within m 2^(E - 81). A 128-bit sum holds 2^46 terms of the
// largest size, more than any point has (at most 3 x (2^32 - 1) entries).
//
// Beyond the range. A term of more than twice the bound cannot come from
// finite coordinates; it is a NaN (a coordinate or a difference gone
// infinite). It is never converted: it marks the sum, and a marked sum is
// stored as NaN, as the double sum of such a term would have been. A pass
// over a layout whose coordinates are all finite and below 2^126 in size
// (so that no difference overflows) cannot meet one, and its four-wide kernel
// leaves the check out (layout_in_range).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tessel::detail {

__extension__ using WideSum = __int128;

// The unit of one pass's terms.
struct SumScale {
  double to_high;   // a term times this: its count of the high unit, 2^(E - 40)
  double limit;     // counts of the high unit beyond this (or NaN): out of range
  int exponent;     // the low unit is 2^exponent = 2^(E - 80)
  double low_unit;  // 2^exponent
};

inline constexpr int sum_high_bits = 40;  // places of the high unit above the bound's
inline constexpr int sum_low_bits = 40;   // places of the low unit below the high one
inline constexpr WideSum sum_high_unit = WideSum{1} << sum_low_bits;  // a high unit in low units

// The scale of a pass whose kinds have shifts s[k] (added to d) and
// coefficients wc[k], those not `active` left out.
inline SumScale sum_scale(const double shift[3], const double wc[3], const bool active[3]) {
  double bound = 0;
  for (int k = 0; k < 3; ++k) {
    if (!active[k]) continue;
    const double t = shift[k] + 1.0;
    bound = std::fmax(bound, std::fabs(wc[k]) * (9.0 / 16.0) * std::sqrt(t / 3.0) / (t * t));
  }
  int e = 0;
  if (bound > 0 && std::isfinite(bound)) std::frexp(bound, &e);  // bound < 2^e
  SumScale s;
  s.to_high = std::ldexp(1.0, sum_high_bits - e);
  s.limit = std::ldexp(1.0, sum_high_bits + 1);
  s.exponent = e - sum_high_bits - sum_low_bits;
  s.low_unit = std::ldexp(1.0, s.exponent);
  return s;
}

// Rounding to a whole number by adding and taking away 1.5 x 2^52: exact for
// magnitudes below 2^51; the integer is the difference of the bit patterns.
inline constexpr double sum_round = 6755399441055744.0;
// The same for the rest below one high unit, in low units: adding 1.5 x 2^12,
// whose last place is 2^-40, rounds a magnitude of at most 1/2 to whole low
// units, and the difference of the bit patterns counts them.
inline constexpr double sum_round_low = 6144.0;

// A marked sum lies below -2^125; a sum of terms never does (below 2^116 in
// size), and a mark is set, never added, so the terms after it cannot take a
// sum out of the mark's range.
inline constexpr WideSum sum_mark = -(WideSum{1} << 126);
inline bool sum_marked(WideSum s) { return s < -(WideSum{1} << 125); }

// One term, already in high units (the term times to_high, which is exact:
// a power of two; the pass folds it into its coefficients), into a sum.
inline void add_scaled_term(WideSum& sum, double a, const SumScale& s) {
  if (!(std::fabs(a) <= s.limit)) {
    sum = sum_mark;
    return;
  }
  const double high = (a + sum_round) - sum_round;
  const double low_plus = (a - high) + sum_round_low;  // a - high is exact
  const std::int64_t low =
      static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(low_plus) - std::bit_cast<std::uint64_t>(sum_round_low));
  sum += static_cast<WideSum>(static_cast<std::int64_t>(high)) * sum_high_unit + static_cast<WideSum>(low);
}

inline void add_term(WideSum& sum, double term, const SumScale& s) { add_scaled_term(sum, term * s.to_high, s); }

// The sum as the nearest single-precision value (NaN if marked).
inline float sum_value(WideSum sum, const SumScale& s) {
  if (sum_marked(sum)) return std::numeric_limits<float>::quiet_NaN();
  const bool negative = sum < 0;
  __extension__ using WideCount = unsigned __int128;
  WideCount u = negative ? -static_cast<WideCount>(sum) : static_cast<WideCount>(sum);
  // Down to 63 bits, the bits shifted out kept as one sticky bit, so that the
  // one rounding below (to 24 bits) is the rounding of the whole sum.
  int shift = 0;
  const auto top = static_cast<std::uint64_t>(u >> 64);
  if (top != 0 || (static_cast<std::uint64_t>(u) >> 63) != 0) {
    const int bits = top != 0 ? 128 - std::countl_zero(top) : 64;
    shift = bits - 63;
    const bool sticky = (u & ((WideCount{1} << shift) - 1)) != 0;
    u = (u >> shift) | static_cast<WideCount>(sticky);
  }
  const float f = static_cast<float>(static_cast<std::int64_t>(u));
  // Scaled in double, exactly (24 bits, an exponent well inside double's),
  // and so rounded no further unless the value is below float's normal range.
  const double up = std::bit_cast<double>(static_cast<std::uint64_t>(1023 + shift) << 52);
  return static_cast<float>(static_cast<double>(negative ? -f : f) * up * s.low_unit);
}

}  // namespace tessel::detail
