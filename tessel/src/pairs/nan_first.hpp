// How the pair samplers rank distances (internal): a not-a-number counts as
// smaller than every number, so the ranking is a strict order over any
// distances a metric returns and a fit and a placement pick the same partner
// from the same distances.
#pragma once

#include <cmath>

namespace tessel::detail {

// x before y: ascending, a not-a-number first (two of them are equal).
inline bool nan_first_less(float x, float y) {
  if (std::isnan(y)) return false;
  return std::isnan(x) || x < y;
}

// Points drawn for each MN pair; the partner is the second closest of them.
inline constexpr int mn_draws = 6;

// First position of the smallest of the mn_draws distances d, skipping
// position `skip` (-1: none); the first not-a-number is the smallest.
inline int first_minimum(const float* d, int skip) {
  int best = -1;
  for (int p = 0; p < mn_draws; ++p) {
    if (p == skip) continue;
    if (std::isnan(d[p])) return p;
    if (best < 0 || d[p] < d[best]) best = p;
  }
  return best;
}

// The position of the second closest of the mn_draws distances d.
inline int second_closest(const float* d) { return first_minimum(d, first_minimum(d, -1)); }

}  // namespace tessel::detail
