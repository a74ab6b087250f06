// Tables smaller than the default pair counts need: refused unless the
// estimator is told to lower its default counts, which it then does to the
// largest counts the rows allow, with one warning naming them.
#include <tessel/tessel.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

using tessel::MessageKind;
using tessel::Params;
using testing::HasSubstr;

struct Outcome {
  tessel::Tessel estimator;
  std::vector<std::string> warnings;
  std::string error;  // empty when the fit succeeded
};

Outcome fit_rows(Params p, std::size_t rows) {
  p.num_iters = 30;
  Outcome out{tessel::Tessel(p), {}, {}};
  const tessel::MessageSinkScope sink([&out](MessageKind kind, std::string_view line) {
    if (kind == MessageKind::warning) out.warnings.emplace_back(line);
  });
  try {
    out.estimator.fit(test_support::mixture(rows, 5, 2, 6.0f, 3));
  } catch (const std::invalid_argument& e) {
    out.error = e.what();
  }
  return out;
}

struct Lowered {
  const char* name;
  std::optional<int> n_neighbors;
  double FP_ratio;
  std::size_t rows;
  int neighbors, MN, FP;  // the counts used
};

class LowersDefaultCounts : public testing::TestWithParam<Lowered> {};

TEST_P(LowersDefaultCounts, ToTheLargestTheRowsAllowAndSaysSo) {
  const test_support::RandomState keep_state(std::nullopt);
  const Lowered& c = GetParam();
  Params p;
  p.n_neighbors = c.n_neighbors;
  p.FP_ratio = c.FP_ratio;
  p.random_state = 9;
  p.lower_default_counts = true;
  Outcome out = fit_rows(p, c.rows);
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(*out.estimator.n_neighbors, c.neighbors);
  EXPECT_EQ(out.estimator.n_MN, c.MN);
  EXPECT_EQ(out.estimator.n_FP, c.FP);
  ASSERT_EQ(out.warnings.size(), 1u);
  EXPECT_THAT(out.warnings[0], HasSubstr("Only " + std::to_string(c.rows) + " points"));
  EXPECT_THAT(out.warnings[0], HasSubstr("n_neighbors=" + std::to_string(c.neighbors) + ", n_MN=" +
                                         std::to_string(c.MN) + ", n_FP=" + std::to_string(c.FP)));

  // The lowered run is the run with those counts given: same layout, bit for bit.
  Params given = p;
  given.n_neighbors = c.neighbors;
  given.lower_default_counts = false;
  Outcome plain = fit_rows(given, c.rows);
  ASSERT_EQ(plain.error, "");
  EXPECT_TRUE(plain.warnings.empty());
  EXPECT_EQ(plain.estimator.embedding_.values(), out.estimator.embedding_.values());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LowersDefaultCounts,
    testing::Values(Lowered{"default_20_rows", 10, 2.0, 20, 6, 3, 12},
                    Lowered{"chosen_12_rows", std::nullopt, 2.0, 12, 4, 2, 8},
                    Lowered{"fewest_7_rows", 10, 2.0, 7, 2, 1, 4},
                    Lowered{"other_ratio_kept", 10, 3.0, 20, 5, 2, 15},
                    Lowered{"just_short_29_rows", 10, 2.0, 29, 9, 4, 18}),
    [](const auto& info) { return std::string(info.param.name); });

struct Kept {
  const char* name;
  std::optional<int> n_neighbors;
  bool lower;
  std::size_t rows;
  const char* error;  // "" when the fit succeeds with the counts as given
};

class KeepsCounts : public testing::TestWithParam<Kept> {};

TEST_P(KeepsCounts, RefusingWhatTheRowsCannotMeet) {
  const test_support::RandomState keep_state(std::nullopt);
  const Kept& c = GetParam();
  Params p;
  p.n_neighbors = c.n_neighbors;
  p.lower_default_counts = c.lower;
  Outcome out = fit_rows(p, c.rows);
  EXPECT_THAT(out.error, HasSubstr(c.error));
  if (*c.error == '\0') {
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(*out.estimator.n_neighbors, c.n_neighbors.value_or(10));
  }
  EXPECT_TRUE(out.warnings.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeepsCounts,
    testing::Values(
        Kept{"off_refuses_as_the_tool_does", 10, false, 20,
             "Too few points to build pairs: 20 points, but 10 neighbours and 20 further points"},
        Kept{"given_count_refused", 8, true, 20, "Too few points to build pairs: 20 points, but 8 neighbours"},
        Kept{"below_seven_rows_refused", 10, true, 6, "Too few points to build pairs: 6 points"},
        Kept{"enough_rows_untouched", 10, true, 30, ""},
        Kept{"given_count_that_fits_untouched", 3, true, 20, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The lowered count is kept, so a second fit of the same table reuses the
// first one's pairs (whose shape follows the lowered count) without warning.
TEST(LowerDefaultCounts, RefitReusesTheStoredPairs) {
  const test_support::RandomState keep_state(std::nullopt);
  Params p;
  p.random_state = 2;
  p.lower_default_counts = true;
  Outcome out = fit_rows(p, 16);
  ASSERT_EQ(out.error, "");
  ASSERT_TRUE(out.estimator.pair_neighbors.has_value());
  EXPECT_EQ(out.estimator.pair_neighbors->rows(), 16u * static_cast<std::size_t>(*out.estimator.n_neighbors));
  std::vector<std::string> warnings;
  const tessel::MessageSinkScope sink([&warnings](MessageKind kind, std::string_view line) {
    if (kind == MessageKind::warning) warnings.emplace_back(line);
  });
  out.estimator.fit(test_support::mixture(16, 5, 2, 6.0f, 3));
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(out.estimator.embedding_.rows(), 16u);
}

}  // namespace
