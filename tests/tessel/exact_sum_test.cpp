#include "optimize/exact_sum.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using tessel::detail::add_term;
using tessel::detail::SumScale;
using tessel::detail::sum_scale;
using tessel::detail::sum_value;

// The exact sum of doubles as a nonoverlapping expansion (error-free
// additions), read out largest component last.
double exact_sum(const std::vector<double>& terms) {
  std::vector<double> parts;
  for (double x : terms) {
    std::size_t kept = 0;
    for (double p : parts) {
      const double s = x + p, back = s - x, err = (x - (s - back)) + (p - back);
      if (err != 0) parts[kept++] = err;
      x = s;
    }
    parts.resize(kept);
    parts.push_back(x);
  }
  long double total = 0;
  for (double p : parts) total += p;
  return static_cast<double>(total);
}

// The loop's kinds: shifts, coefficients for weights (wn, wm, wf).
struct Kinds {
  double shift[3] = {10.0, 10000.0, 1.0};
  double wc[3];
  bool active[3] = {true, true, true};
  Kinds(double wn, double wm, double wf) : wc{wn * 20.0, wm * 20000.0, -wf * 2.0} {}
};

// A pair's term of kind k for a difference (y0, y1), formed as the pass forms it.
double term(const Kinds& k, int kind, float y0, float y1, int coordinate) {
  double d = 1.0;
  d += y0 * y0;
  d += y1 * y1;
  const double inv = 1.0 / (k.shift[kind] + d);
  return k.wc[kind] * inv * inv * static_cast<double>(coordinate == 0 ? y0 : y1);
}

// Sums of terms as the loop forms them, at the scales of a run (differences
// of 1e-4 to 1e3, weights of the schedule's phases), summed in four orders:
// the same integer each time, and within 1e-6 of the largest sum of the set
// from the exact sum (here far closer: the unit is 2^-49 of the bound).
TEST(ExactSum, OrderFreeAndCloseToTheExactSum) {
  struct Case {
    double wn, wm, wf, spread;
  };
  for (const Case c : {Case{2, 1000, 1, 1e-4}, Case{3, 3, 1, 20}, Case{1, 0, 1, 1000}, Case{2, 871.3, 1, 1}}) {
    Kinds k(c.wn, c.wm, c.wf);
    k.active[1] = c.wm != 0;
    const SumScale scale = sum_scale(k.shift, k.wc, k.active, 400);
    std::mt19937_64 rng(7);
    std::normal_distribution<float> normal(0.0f, static_cast<float>(c.spread));
    std::vector<std::vector<double>> sets(50);
    double largest = 0;
    std::vector<double> exact;
    for (auto& terms : sets) {
      const int m = 1 + static_cast<int>(rng() % 400);
      for (int t = 0; t < m; ++t) {
        const int kind = static_cast<int>(rng() % 3);
        if (!k.active[kind]) continue;
        terms.push_back(term(k, kind, normal(rng), normal(rng), 0));
      }
      exact.push_back(exact_sum(terms));
      largest = std::max(largest, std::abs(exact.back()));
    }
    ASSERT_GT(largest, 0);
    for (std::size_t s = 0; s < sets.size(); ++s) {
      std::vector<double> terms = sets[s];
      std::int64_t first = 0;
      for (double t : terms) add_term(first, t, scale);
      for (int order = 0; order < 3; ++order) {
        if (order == 0) std::reverse(terms.begin(), terms.end());
        if (order == 1) std::sort(terms.begin(), terms.end());
        if (order == 2) std::shuffle(terms.begin(), terms.end(), rng);
        std::int64_t again = 0;
        for (double t : terms) add_term(again, t, scale);
        EXPECT_TRUE(again == first) << "set " << s << ", order " << order;
      }
      const float got = sum_value(first, scale);
      EXPECT_LE(std::abs(static_cast<double>(got) - exact[s]), 1e-6 * largest) << "set " << s;
      // One rounding: the nearest float of the exact sum, to within half a
      // unit per term.
      EXPECT_LE(std::abs(static_cast<double>(got) - exact[s]),
                std::abs(static_cast<double>(static_cast<float>(exact[s])) - exact[s]) +
                    0.5 * static_cast<double>(terms.size()) * scale.unit)
          << "set " << s;
    }
  }
}

// The bound covers every term a pass can form: the largest term of each kind
// (at |y|^2 = (s + 1) / 3) stays within the range, for weights from tiny to
// the largest float.
TEST(ExactSum, TheLargestTermOfEveryKindIsInRange) {
  for (const double w : {1e-30, 1.0, 1000.0, static_cast<double>(std::numeric_limits<float>::max())}) {
    Kinds k(w, w, w);
    const SumScale scale = sum_scale(k.shift, k.wc, k.active, 30);
    for (int kind = 0; kind < 3; ++kind) {
      const float y = static_cast<float>(std::sqrt((k.shift[kind] + 1.0) / 3.0));
      for (const float dy : {y, std::nextafter(y, 0.0f), std::nextafter(y, 100.0f)}) {
        const double t = term(k, kind, dy, 0.0f, 0);
        std::int64_t sum = 0;
        add_term(sum, t, scale);
        add_term(sum, -t, scale);
        EXPECT_TRUE(sum == 0) << "weight " << w << ", kind " << kind;  // not marked: the exact negation cancels
        std::int64_t one = 0;
        add_term(one, t, scale);
        EXPECT_NEAR(sum_value(one, scale), t, std::abs(t) * 1e-7) << "weight " << w << ", kind " << kind;
      }
    }
  }
}

// Beyond the range: a NaN term or one past twice the bound marks its sum,
// which later terms (of either sign, and another bad term) cannot unmark, and
// a marked sum reads as NaN; the other sums are untouched.
TEST(ExactSum, ATermOutOfRangeMarksItsSum) {
  Kinds k(1, 1, 1);
  const SumScale scale = sum_scale(k.shift, k.wc, k.active, 4000);
  const double nan = std::numeric_limits<double>::quiet_NaN(), far = std::ldexp(scale.limit, 1) / scale.to_units;
  const double big = scale.limit / scale.to_units;  // the largest term in range
  for (const double bad : {nan, far, -far, std::numeric_limits<double>::infinity()}) {
    for (const double later : {big, -big, 0.5}) {
      std::int64_t sum = 0, other = 0;
      add_term(sum, 0.25, scale);
      add_term(sum, bad, scale);
      for (int t = 0; t < 1000; ++t) add_term(sum, later, scale);
      add_term(sum, bad, scale);
      for (int t = 0; t < 1000; ++t) add_term(sum, later, scale);
      add_term(other, 0.25, scale);
      EXPECT_TRUE(std::isnan(sum_value(sum, scale))) << bad << " then " << later;
      EXPECT_EQ(sum_value(other, scale), 0.25f);
    }
  }
}

// The unit follows the most entries a point has: however many, that many
// terms of the largest size in range stay below 2^62 units, so no sum wraps
// or reaches a mark; up to 2^12 entries the unit is 2^-49 of the bound's
// power of two.
TEST(ExactSum, TheUnitKeepsEveryPointsSumInRange) {
  Kinds k(2, 1000, 1);
  const double two62 = std::ldexp(1.0, 62);
  for (const std::int64_t most : {std::int64_t{0}, std::int64_t{1}, std::int64_t{4096}, std::int64_t{4097},
                                  std::int64_t{1} << 20, std::int64_t{3} * ((std::int64_t{1} << 31) - 1)}) {
    const SumScale scale = sum_scale(k.shift, k.wc, k.active, most);
    EXPECT_LE(static_cast<double>(std::max<std::int64_t>(most, 1)) * scale.limit, two62) << most;
    if (most <= 4096) {
      EXPECT_EQ(scale.limit, std::ldexp(1.0, 50)) << most;
    } else {
      // Never coarser than needed: with twice the unit the sums could reach 2^62.
      EXPECT_GT(2.0 * static_cast<double>(most) * scale.limit, two62) << most;
    }
    std::int64_t sum = 0;
    const double big = scale.limit / scale.to_units;
    for (int t = 0; t < 1000; ++t) add_term(sum, big, scale);
    EXPECT_NEAR(sum_value(sum, scale), 1000 * big, 1000 * big * 1e-7) << most;
  }
}

// Rounding to single precision once: ties to even, and a sum just above a
// tie (by one unit far below the float's last place) rounds up; negative sums
// alike.
TEST(ExactSum, RoundsTheWholeSumOnce) {
  const SumScale unit{1, 1, 1, true};  // counts read as they are
  const std::int64_t tie = (std::int64_t{(1 << 24) + 1}) << 30;  // halfway between two floats
  struct Case {
    std::int64_t sum;
    double want;
  };
  for (const Case c : {Case{tie, std::ldexp(double{1 << 24}, 30)}, Case{tie + 1, std::ldexp(double{(1 << 24) + 2}, 30)},
                       Case{-(tie + 1), -std::ldexp(double{(1 << 24) + 2}, 30)},
                       Case{(std::int64_t{3} << 60) + 1, std::ldexp(3.0, 60)}, Case{12345, 12345.0}, Case{0, 0.0}}) {
    EXPECT_EQ(static_cast<double>(sum_value(c.sum, unit)), c.want) << c.sum;
  }
}

}  // namespace
