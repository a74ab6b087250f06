// The one place that words a refused pair count: each caller's wording, text
// for text, and no refusal at the least allowed value.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "pairs/count_messages.hpp"

namespace {

using tessel::detail::check_count;
using tessel::detail::CountCheck;
using tessel::detail::CountName;

struct Refused {
  int value, least;
  const CountName* name;
  CountCheck who;
  const char* message;
};

TEST(CountMessages, EachCallerKeepsItsWording) {
  using tessel::detail::FP_count;
  using tessel::detail::MN_count;
  using tessel::detail::neighbors_count;
  const Refused cases[] = {
      {0, 1, &neighbors_count, CountCheck::estimator, "The number of nearest neighbors can't be less than 1"},
      {0, 1, &FP_count, CountCheck::estimator, "The number of further points can't be less than 1"},
      {-1, 0, &MN_count, CountCheck::estimator, "The number of MN pairs can't be less than 0"},
      {-2, 1, &neighbors_count, CountCheck::pair_builder,
       "The number of nearest neighbors can't be less than 1, got -2"},
      {-3, 0, &MN_count, CountCheck::pair_builder, "The number of MN pairs can't be negative, got -3"},
      {0, 1, &FP_count, CountCheck::sampler, "n_FP must be 1 or more, got 0"},
      {-1, 0, &MN_count, CountCheck::sampler,
       "n_MN must be 0 or more, got -1 (a negative MN_ratio gives a negative number of MN pairs)"},
  };
  for (const Refused& c : cases) {
    try {
      check_count(c.value, c.least, *c.name, c.who);
      ADD_FAILURE() << c.message << ": not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_NO_THROW(check_count(c.least, c.least, *c.name, c.who)) << c.message;
  }
}

}  // namespace
