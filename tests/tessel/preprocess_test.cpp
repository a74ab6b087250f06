#include <tessel/tessel.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support.hpp"

namespace {

using tessel::FloatMatrix;

// Normal values with mean 3 and spread 2.
FloatMatrix random_matrix(std::size_t n, std::size_t d, std::uint64_t seed) {
  return test_support::normal_matrix(n, d, seed, 2.0, 3.0);
}

std::string run(FloatMatrix& X, const std::string& metric, bool apply_pca, bool verbose, bool from_sample_pairs,
                bool* reduced) {
  ::testing::internal::CaptureStdout();
  *reduced = tessel::preprocess(X, metric, apply_pca, 0, verbose, from_sample_pairs);
  return ::testing::internal::GetCapturedStdout();
}

TEST(Normalise, ShiftsScalesAndCentresColumns) {
  FloatMatrix X(2, 2, {1, 2, 3, 5});
  bool reduced = true;
  EXPECT_EQ(run(X, "euclidean", true, true, false, &reduced), "X is normalized\n");
  EXPECT_FALSE(reduced);
  // (X - 1) / 4 = [[0, .25], [.5, 1]], column means .25 and .625.
  EXPECT_THAT(X.values(), ::testing::ElementsAre(-0.25f, -0.375f, 0.25f, 0.375f));

  FloatMatrix quiet(2, 2, {1, 2, 3, 5});
  EXPECT_EQ(run(quiet, "manhattan", true, true, true, &reduced), "");
  EXPECT_EQ(quiet, X);
}

// Exactly 100 columns, and wide data with the reduction switched off, are
// normalised; only more than 100 columns with apply_pca are reduced.
TEST(Normalise, HundredColumnsOrNoPca) {
  for (const auto& [d, apply_pca] : {std::pair{std::size_t{100}, true}, std::pair{std::size_t{150}, false}}) {
    FloatMatrix X = random_matrix(50, d, 2);
    bool reduced = true;
    run(X, "angular", apply_pca, false, false, &reduced);
    EXPECT_FALSE(reduced);
    ASSERT_EQ(X.cols(), d);
    double sum0 = 0;
    for (std::size_t i = 0; i < X.rows(); ++i) {
      sum0 += X(i, 0);
      for (std::size_t c = 0; c < d; ++c) ASSERT_LE(std::abs(X(i, c)), 1.0f);
    }
    EXPECT_NEAR(sum0, 0.0, 1e-4);
  }
}

TEST(Reduce, WideDataBecomesTheLeadingComponentScores) {
  const FloatMatrix original = random_matrix(300, 140, 3);
  FloatMatrix X = original;
  bool reduced = false;
  EXPECT_EQ(run(X, "euclidean", true, true, false, &reduced), "Applied PCA, the dimensionality becomes 100\n");
  EXPECT_TRUE(reduced);
  ASSERT_EQ(X.rows(), 300u);
  ASSERT_EQ(X.cols(), 100u);
  const FloatMatrix reference = tessel::pca_scores(original, 100, 0);
  for (std::size_t i = 0; i < X.rows(); ++i)
    for (std::size_t c = 0; c < 100; ++c) ASSERT_NEAR(X(i, c), reference(i, c), 1e-3) << i << ", " << c;

  FloatMatrix again = original;
  EXPECT_EQ(run(again, "euclidean", true, true, true, &reduced), "applied PCA\n");
  EXPECT_EQ(again, X);
}

TEST(Reduce, FewerPointsThanComponentsKeepsOnePerPoint) {
  FloatMatrix X = random_matrix(40, 150, 4);
  bool reduced = false;
  EXPECT_EQ(run(X, "euclidean", true, true, false, &reduced), "Applied PCA, the dimensionality becomes 40\n");
  EXPECT_EQ(X.cols(), 40u);
}

TEST(Hamming, DataIsLeftAlone) {
  const FloatMatrix original = random_matrix(30, 150, 5);
  FloatMatrix X = original;
  bool reduced = true;
  EXPECT_EQ(run(X, "hamming", true, true, false, &reduced), "");
  EXPECT_FALSE(reduced);
  EXPECT_EQ(X, original);
}

TEST(BadData, RefusedWithTheReason) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    FloatMatrix X;
    const char* message;
  } cases[] = {
      {FloatMatrix(3, 2, {2, 2, 2, 2, 2, 2}), "all 6 entries are equal"},
      {FloatMatrix(2, 3, {0, 1, 2, 3, nan, 5}), "not-a-number value at row 2, column 2"},
      {FloatMatrix(2, 3, {0, inf, 2, 3, nan, 5}), "infinite value at row 1, column 2"},
      {FloatMatrix(2, 2, {-3e38f, 0, 0, 3e38f}), "exceeds single precision"},
      {FloatMatrix(0, 4), "empty"},
  };
  for (const auto& c : cases) {
    FloatMatrix X = c.X;
    try {
      tessel::preprocess(X, "euclidean", true, 0, false);
      ADD_FAILURE() << c.message << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message));
    }
  }
}

}  // namespace
