#include <tessel/tessel.hpp>

#include <gtest/gtest.h>

#include "support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace {

using tessel::FloatMatrix;
using tessel::PairArray;

using test_support::normal_matrix;

// Restores the default thread count whatever a test does.
class ThreadCount : public testing::Test {
 protected:
  test_support::ThreadCount threads;
};

void expect_grouped(const PairArray& pairs, std::size_t n, int per_point) {
  ASSERT_EQ(pairs.rows(), n * static_cast<std::size_t>(per_point));
  ASSERT_EQ(pairs.cols(), 2u);
  for (std::size_t r = 0; r < pairs.rows(); ++r) {
    ASSERT_EQ(pairs(r, 0), static_cast<std::int32_t>(r / static_cast<std::size_t>(per_point))) << "row " << r;
    ASSERT_GE(pairs(r, 1), 0);
    ASSERT_LT(pairs(r, 1), static_cast<std::int32_t>(n));
  }
}

// The partner rule restated as a stable sort: order the six draws by distance
// with NaN first and ties in draw order; the partner is the second of them.
// The draws are reproduced from the documented seed random_state + i*n_MN + jj.
struct RuleCase {
  std::int64_t random_state;
  int option;
};

class MNPartnerRule : public testing::TestWithParam<RuleCase> {};

TEST_P(MNPartnerRule, PartnerIsTheSecondClosestOfSixWithNaNSmallestAndTiesToTheLaterDraw) {
  const auto [random_state, option] = GetParam();
  // Eight one-column rows with repeated values and a NaN: the six draws of a
  // point keep meeting ties, the point's own value and NaN distances.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const FloatMatrix X(8, 1, {0.0f, 1.0f, 1.0f, 2.0f, nan, 3.0f, 0.0f, -1.0f});
  const int n_MN = 40;
  const PairArray pairs = tessel::sample_MN_pair_deterministic(X, n_MN, random_state, option);
  expect_grouped(pairs, 8, n_MN);
  int ties = 0, nans = 0;
  for (std::int64_t i = 0; i < 8; ++i) {
    for (int jj = 0; jj < n_MN; ++jj) {
      tessel::Rng rng(static_cast<std::uint64_t>(random_state + i * n_MN + jj));
      std::vector<std::int32_t> drawn(6);
      std::vector<float> d(6);
      for (int p = 0; p < 6; ++p) drawn[p] = static_cast<std::int32_t>(rng.uniform(8));
      for (int p = 0; p < 6; ++p) d[p] = tessel::calculate_dist(X.row(i), X.row(drawn[p]), option);
      std::vector<int> order(6);
      std::iota(order.begin(), order.end(), 0);
      const auto key = [&](int p) { return std::isnan(d[p]) ? -std::numeric_limits<double>::infinity() : d[p]; };
      std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key(a) < key(b); });
      ties += key(order[0]) == key(order[1]);
      nans += std::isnan(d[order[1]]);
      ASSERT_EQ(pairs(i * n_MN + jj, 1), drawn[order[1]]) << "point " << i << " jj " << jj;
    }
  }
  EXPECT_GT(ties, 0);
  if (option != 3) {
    EXPECT_GT(nans, 0);  // hamming turns NaN into a count, not a NaN
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, MNPartnerRule,
                         testing::Values(RuleCase{0, 0}, RuleCase{12345, 0}, RuleCase{7, 1}, RuleCase{99, 2},
                                         RuleCase{3, 3}));

TEST(MNPairs, APointCanBeItsOwnPartner) {
  const FloatMatrix X = normal_matrix(3, 2, 5);
  const PairArray pairs = tessel::sample_MN_pair_deterministic(X, 20, 1);
  int self = 0;
  for (std::size_t r = 0; r < pairs.rows(); ++r) self += pairs(r, 0) == pairs(r, 1);
  EXPECT_GT(self, 0);
}

// Seeds are the random state plus the row position, formed modulo 2^64, so
// random state r+1 gives r's rows shifted by one, also across the ends of the
// signed 64-bit range.
class MNSeedShift : public testing::TestWithParam<std::pair<std::int64_t, std::int64_t>> {};

TEST_P(MNSeedShift, NextRandomStateIsThePreviousShiftedByOneRow) {
  const auto [r, r_next] = GetParam();
  const FloatMatrix X = normal_matrix(60, 4, 9);
  const int n_MN = 5;
  const PairArray a = tessel::sample_MN_pair_deterministic(X, n_MN, r);
  const PairArray b = tessel::sample_MN_pair_deterministic(X, n_MN, r_next);
  EXPECT_FALSE(a == b);
  for (std::size_t i = 0; i < 60; ++i) {
    for (int jj = 0; jj + 1 < n_MN; ++jj) {
      ASSERT_EQ(b(i * n_MN + jj, 1), a(i * n_MN + jj + 1, 1)) << "point " << i << " jj " << jj;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, MNSeedShift,
    testing::Values(std::pair<std::int64_t, std::int64_t>{42, 43}, std::pair<std::int64_t, std::int64_t>{-1, 0},
                    std::pair<std::int64_t, std::int64_t>{std::numeric_limits<std::int64_t>::max(),
                                                          std::numeric_limits<std::int64_t>::min()}));

TEST_F(ThreadCount, SeededMNPairsAreTheSameForAnyThreadCount) {
  const FloatMatrix X = normal_matrix(500, 6, 3);
  threads.set(1);
  const PairArray one = tessel::sample_MN_pair_deterministic(X, 5, 2024, 2);
  expect_grouped(one, 500, 5);
  for (int count : {2, 3}) {
    threads.set(count);
    EXPECT_TRUE(tessel::sample_MN_pair_deterministic(X, 5, 2024, 2) == one) << count << " threads";
  }
  EXPECT_FALSE(tessel::sample_MN_pair_deterministic(X, 5, 2025, 2) == one);
}

TEST_F(ThreadCount, UnseededMNPairsDifferFromRunToRun) {
  const FloatMatrix X = normal_matrix(500, 6, 3);
  for (int count : {1, 2}) {
    threads.set(count);
    const PairArray a = tessel::sample_MN_pair(X, 5);
    const PairArray b = tessel::sample_MN_pair(X, 5);
    expect_grouped(a, 500, 5);
    EXPECT_FALSE(a == b) << count << " threads";
  }
}

TEST(MNPairs, ZeroPairsGiveAnEmptyArray) {
  const FloatMatrix X = normal_matrix(10, 3, 1);
  tessel::Rng before = tessel::thread_rng();
  for (const PairArray& pairs : {tessel::sample_MN_pair(X, 0), tessel::sample_MN_pair_deterministic(X, 0, 4)}) {
    EXPECT_EQ(pairs.rows(), 0u);
    EXPECT_EQ(pairs.cols(), 2u);
  }
  EXPECT_EQ(before.next(), tessel::thread_rng().next());  // nothing was drawn
}

TEST(MNPairs, RefusesANegativeCountAndAnUnknownDistanceCode) {
  const FloatMatrix X = normal_matrix(10, 3, 1);
  const auto message = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "(no error)";
  };
  EXPECT_NE(message([&] { tessel::sample_MN_pair(X, -2); }).find("n_MN must be 0 or more, got -2"), std::string::npos);
  EXPECT_NE(message([&] { tessel::sample_MN_pair_deterministic(X, -1, 0); }).find("got -1"), std::string::npos);
  EXPECT_NE(message([&] { tessel::sample_MN_pair(X, 3, 4); }).find("Distance code 4"), std::string::npos);
  EXPECT_NE(message([&] { tessel::sample_MN_pair_deterministic(X, 3, 0, -1); }).find("Distance code -1"),
            std::string::npos);
}

}  // namespace
