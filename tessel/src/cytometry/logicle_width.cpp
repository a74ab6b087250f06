// The logicle width W estimated from a channel's negative values.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <tessel/cytometry.hpp>
#include <tessel/number_text.hpp>

namespace tessel::cytometry {

WEstimate estimate_logicle_W(std::span<const float> values, double T, double M, double percentile) {
  if (!std::isfinite(T) || !(T > 0)) {
    throw std::invalid_argument("logicle width estimate: T = " + format_double(T) + " must be a finite number > 0");
  }
  if (!std::isfinite(M) || !(M > 0)) {
    throw std::invalid_argument("logicle width estimate: M = " + format_double(M) + " must be a finite number > 0");
  }
  if (!(percentile > 0 && percentile < 100)) {
    throw std::invalid_argument("logicle width estimate: percentile = " + format_double(percentile) +
                                " must lie strictly between 0 and 100");
  }
  std::vector<float> negatives;
  for (const float v : values) {
    if (v < 0 && std::isfinite(v)) negatives.push_back(v);
  }
  WEstimate result;
  result.negatives = negatives.size();
  if (negatives.empty()) {
    result.no_negatives = true;
    result.note = "no negative values: W = 0";
    return result;
  }
  // The percentile counted from the most negative value, between the two
  // order statistics it falls between.
  const double position = percentile / 100.0 * static_cast<double>(negatives.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(position));
  std::nth_element(negatives.begin(), negatives.begin() + static_cast<std::ptrdiff_t>(below), negatives.end());
  double r = negatives[below];
  if (below + 1 < negatives.size()) {
    const float next = *std::min_element(negatives.begin() + static_cast<std::ptrdiff_t>(below) + 1, negatives.end());
    r += (position - static_cast<double>(below)) * (static_cast<double>(next) - r);
  }
  result.reference = r;
  const double W = (M - std::log10(T / std::abs(r))) / 2;
  if (W < 0) {
    result.below_zero = true;
    result.note = "the estimate W = " + format_double(W) + " from the negative values' " + format_double(percentile) +
                  "th percentile " + format_double(r) + " is below 0: W = 0";
  } else if (W > M / 2) {
    result.above_max = true;
    result.W = M / 2;
    result.note = "the estimate W = " + format_double(W) + " from the negative values' " + format_double(percentile) +
                  "th percentile " + format_double(r) + " is above M/2: W = " + format_double(M / 2);
  } else {
    result.W = W;
  }
  return result;
}

}  // namespace tessel::cytometry
