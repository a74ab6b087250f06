// Refusals of the pair counts and the text of a matrix shape, worded in one
// place (internal).
#pragma once

#include <cstddef>
#include <string>

namespace tessel::detail {

// Who refuses a count, which decides the wording. The estimator's texts are
// the ones users see from a fit; the pair builders add the value given; the
// samplers name the argument as their callers pass it.
enum class CountCheck { estimator, pair_builder, sampler };

// A pair count: the argument's name, what it counts, and a hint the samplers
// add for a refused value.
struct CountName {
  const char* argument;
  const char* subject;
  const char* sampler_hint = "";
};

inline constexpr CountName neighbors_count{"n_neighbors", "nearest neighbors"};
inline constexpr CountName MN_count{"n_MN", "MN pairs", " (a negative MN_ratio gives a negative number of MN pairs)"};
inline constexpr CountName FP_count{"n_FP", "further points"};

// Raises std::invalid_argument, worded for `who`, when value < least.
void check_count(int value, int least, const CountName& name, CountCheck who);

// "rows x cols", as every message writes a matrix shape.
std::string shape_text(std::size_t rows, std::size_t cols);

}  // namespace tessel::detail
