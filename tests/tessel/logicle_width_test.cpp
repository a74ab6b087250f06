#include <tessel/cytometry.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

namespace cy = tessel::cytometry;

TEST(LogicleWidth, FollowsTheFifthPercentileOfTheNegatives) {
  // Negatives -1 .. -1001 in steps of 1 (in shuffled order) and positives that
  // must not count: the 5th percentile counted from the most negative value
  // is -951.
  std::vector<float> values;
  for (int i = 0; i <= 1000; ++i) {
    values.push_back(static_cast<float>(-1 - (i * 389) % 1001));
    values.push_back(static_cast<float>(i * 100));
  }
  values.push_back(std::numeric_limits<float>::quiet_NaN());
  values.push_back(-std::numeric_limits<float>::infinity());
  const auto e = cy::estimate_logicle_W(values, 262144, 4.5);
  EXPECT_EQ(e.negatives, 1001u);
  EXPECT_DOUBLE_EQ(e.reference, -951.0);
  EXPECT_NEAR(e.W, (4.5 - std::log10(262144.0 / 951.0)) / 2, 1e-15);
  EXPECT_FALSE(e.no_negatives || e.below_zero || e.above_max);
  EXPECT_TRUE(e.note.empty());
  // The estimate gives usable logicle parameters.
  EXPECT_NO_THROW(cy::logicle(1.0, 262144, e.W, 4.5, 0));
}

TEST(LogicleWidth, NeverFailsAndSaysWhyItFellBack) {
  const std::vector<float> positives = {0, 1, 2, 1000};
  auto e = cy::estimate_logicle_W(positives, 262144, 4.5);
  EXPECT_EQ(e.W, 0.0);
  EXPECT_TRUE(e.no_negatives);
  EXPECT_NE(e.note.find("no negative"), std::string::npos);

  e = cy::estimate_logicle_W(std::vector<float>{}, 262144, 4.5);
  EXPECT_TRUE(e.no_negatives);

  // Tiny negatives: the rule gives W < 0.
  const std::vector<float> tiny = {-0.001f, -0.002f, 5.0f};
  e = cy::estimate_logicle_W(tiny, 262144, 4.5);
  EXPECT_EQ(e.W, 0.0);
  EXPECT_TRUE(e.below_zero);
  EXPECT_NE(e.note.find("below 0"), std::string::npos);

  // Negatives beyond -T: capped to M / 2.
  const std::vector<float> huge = {-1e7f, -2e7f};
  e = cy::estimate_logicle_W(huge, 1000, 4.5);
  EXPECT_EQ(e.W, 2.25);
  EXPECT_TRUE(e.above_max);

  EXPECT_THROW(cy::estimate_logicle_W(tiny, 0, 4.5), std::invalid_argument);
  EXPECT_THROW(cy::estimate_logicle_W(tiny, 1000, -1), std::invalid_argument);
}

}  // namespace
