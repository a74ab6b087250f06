#include <tessel/tessel.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <utility>
#include <vector>


#include "pairs/pair_pipeline.hpp"
#include "system/progress_report.hpp"
#include "support.hpp"

namespace {

using tessel::FloatMatrix;
using tessel::PairArray;
using test_support::mixture;

// ---------------------------------------------------------------------------
// generate_pair as a whole

// The process-wide random state and the thread count are put back after each test.
class GeneratePair : public ::testing::Test {
 protected:
  test_support::RandomState random_state{std::nullopt};
  test_support::ThreadCount threads;
};

TEST_F(GeneratePair, GroupedByPointWithTheRequestedCounts) {
  random_state.set(std::nullopt);
  const FloatMatrix X = mixture(300, 5, 3, 3.0f, 21);
  const tessel::Pairs p = tessel::generate_pair(X, 7, 3, 12, "euclidean", false);
  ASSERT_EQ(p.pair_neighbors.rows(), 300u * 7);
  ASSERT_EQ(p.pair_MN.rows(), 300u * 3);
  ASSERT_EQ(p.pair_FP.rows(), 300u * 12);
  for (std::size_t r = 0; r < p.pair_neighbors.rows(); ++r) {
    ASSERT_EQ(p.pair_neighbors(r, 0), static_cast<std::int32_t>(r / 7));
    ASSERT_NE(p.pair_neighbors(r, 1), static_cast<std::int32_t>(r / 7)) << "no duplicates in this data";
  }
}

TEST_F(GeneratePair, SeededRunsRepeatAndIgnoreTheThreadCount) {
  random_state.set(1234);
  const FloatMatrix X = mixture(800, 8, 4, 3.0f, 22);
  threads.set(1);
  const tessel::Pairs one = tessel::generate_pair(X, 10, 5, 20, "euclidean", false);
  threads.set(2);
  const tessel::Pairs two = tessel::generate_pair(X, 10, 5, 20, "euclidean", false);
  const tessel::Pairs again = tessel::generate_pair(X, 10, 5, 20, "euclidean", false);
  EXPECT_EQ(one.pair_neighbors, two.pair_neighbors);
  EXPECT_EQ(one.pair_MN, two.pair_MN);
  EXPECT_EQ(one.pair_FP, two.pair_FP);
  EXPECT_EQ(two.pair_neighbors, again.pair_neighbors);
  EXPECT_EQ(two.pair_MN, again.pair_MN);
  EXPECT_EQ(two.pair_FP, again.pair_FP);
}

TEST_F(GeneratePair, VerboseLinesInOrder) {
  random_state.set(3);
  const FloatMatrix X = mixture(100, 3, 2, 3.0f, 23);
  ::testing::internal::CaptureStdout();
  tessel::generate_pair(X, 5, 2, 10, "euclidean", true);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::HasSubstr("Found nearest neighbor\nCalculated sigma\nFound scaled dist\n"));
}

// A caller that owns X may lend it to the pair builder: X is empty while the
// index is searched (the index holds the rows) and comes back bit for bit,
// and the pairs are those of a run on a kept X. Hamming keeps its rows as
// bits, so there X is never let go.
class LentRows : public ::testing::TestWithParam<std::string> {
 protected:
  test_support::RandomState random_state{std::nullopt};
};

TEST_P(LentRows, ComeBackExactWithTheSamePairs) {
  const std::string metric = GetParam();
  random_state.set(77);
  FloatMatrix X = mixture(700, 6, 3, 3.0f, 31);
  if (metric == "hamming") {
    for (float& v : X.values()) v = v > 0.0f ? 1.0f : 0.0f;
  }
  const tessel::Pairs kept = tessel::generate_pair(X, 8, 4, 16, metric, false);
  FloatMatrix lent = X;
  std::vector<std::size_t> rows_while_searching;
  {
    const tessel::ProgressCallback watch = [&](std::string_view phase, double fraction) {
      if (phase == "neighbors" && fraction >= 0.2 && fraction < 1.0) rows_while_searching.push_back(lent.rows());
    };
    const tessel::detail::ProgressScope scope(watch);
    const tessel::Pairs p = tessel::detail::generate_pair_releasing(lent, &lent, 8, 4, 16, metric, false);
    EXPECT_EQ(p.pair_neighbors, kept.pair_neighbors);
    EXPECT_EQ(p.pair_MN, kept.pair_MN);
    EXPECT_EQ(p.pair_FP, kept.pair_FP);
    EXPECT_EQ(p.local_scales, kept.local_scales);
  }
  ASSERT_EQ(lent.rows(), X.rows());
  ASSERT_EQ(lent.cols(), X.cols());
  EXPECT_EQ(std::memcmp(lent.data(), X.data(), X.values().size() * sizeof(float)), 0);
  ASSERT_FALSE(rows_while_searching.empty());
  const std::size_t expected = metric == "hamming" ? X.rows() : 0;
  for (const std::size_t rows : rows_while_searching) EXPECT_EQ(rows, expected);
}

INSTANTIATE_TEST_SUITE_P(Metrics, LentRows, ::testing::Values("euclidean", "manhattan", "angular", "hamming"));

struct BadInput {
  const char* name;
  std::size_t n;
  int n_neighbors, n_FP;
  float poison;  // written at row 3, column 2 (counted from 1) unless 0
  const char* metric;
  const char* message;
};

class Refusals : public ::testing::TestWithParam<BadInput> {};

TEST_P(Refusals, RaiseNamingTheProblem) {
  const BadInput& c = GetParam();
  FloatMatrix X = mixture(c.n, 3, 2, 3.0f, 5);
  if (c.poison != 0.0f) X(2, 1) = c.poison;
  try {
    tessel::generate_pair(X, c.n_neighbors, 2, c.n_FP, c.metric, false);
    FAIL() << c.name << " accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message)) << c.name;
  } catch (const tessel::not_supported& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message)) << c.name;
  }
}

constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_value = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    BadInput, Refusals,
    ::testing::Values(BadInput{"fewer points than neighbours plus further points", 29, 10, 20, 0, "euclidean",
                               "at least 30"},
                      BadInput{"fewer than seven points", 6, 1, 1, 0, "euclidean", "at least 7"},
                      BadInput{"not a number", 50, 5, 10, nan_value, "euclidean", "not-a-number value at row 3, column 2"},
                      BadInput{"infinite", 50, 5, 10, -inf_value, "manhattan", "infinite value at row 3, column 2"},
                      BadInput{"no further points", 50, 5, 0, 0, "euclidean", "further points"},
                      BadInput{"unknown metric", 50, 5, 10, 0, "chebyshev", "Distance other than euclidean"}),
    [](const auto& info) {
      std::string s = info.param.name;
      std::replace_if(s.begin(), s.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
      return s;
    });

// ---------------------------------------------------------------------------
// End to end through the estimator

// Fraction of points whose nearest neighbour in the layout has their label.
double label_agreement(const FloatMatrix& Y, const std::vector<int>& labels) {
  std::size_t agree = 0;
  for (std::size_t i = 0; i < Y.rows(); ++i) {
    double best = std::numeric_limits<double>::infinity();
    std::size_t arg = i;
    for (std::size_t j = 0; j < Y.rows(); ++j) {
      if (j == i) continue;
      const double dx = Y(i, 0) - Y(j, 0), dy = Y(i, 1) - Y(j, 1);
      if (dx * dx + dy * dy < best) {
        best = dx * dx + dy * dy;
        arg = j;
      }
    }
    agree += labels[arg] == labels[i];
  }
  return static_cast<double>(agree) / static_cast<double>(Y.rows());
}

TEST(EndToEnd, SeededFitKeepsWellSeparatedClustersApart) {
  std::vector<int> labels;
  const FloatMatrix X = mixture(1000, 20, 5, 6.0f, 31, &labels);
  tessel::Params p;
  p.random_state = 7;
  tessel::Tessel estimator(p);
  const FloatMatrix Y = estimator.embed(X);
  ASSERT_EQ(Y.rows(), 1000u);
  // Chance agreement with 5 equal clusters is 0.2.
  EXPECT_GT(label_agreement(Y, labels), 0.95);
}

TEST(EndToEnd, SamplePairsThenFitOnWideData) {
  std::vector<int> labels;
  const FloatMatrix X = mixture(400, 150, 4, 3.0f, 32, &labels);  // wide: reduced by the truncated SVD
  tessel::Params p;
  p.random_state = 8;
  tessel::Tessel estimator(p);
  estimator.sample_pairs(X);
  ASSERT_TRUE(estimator.pair_neighbors.has_value());
  EXPECT_EQ(estimator.pair_neighbors->rows(), 400u * 10);
  EXPECT_EQ(estimator.pair_FP->rows(), 400u * 20);
  const PairArray stored = *estimator.pair_neighbors;
  const FloatMatrix Y = estimator.embed(X);
  EXPECT_EQ(*estimator.pair_neighbors, stored) << "the fit reuses the sampled pairs";
  EXPECT_GT(label_agreement(Y, labels), 0.9);
}

}  // namespace
