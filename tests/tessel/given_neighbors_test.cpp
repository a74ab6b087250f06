#include <tessel/tessel.hpp>

#include <gtest/gtest.h>

#include "support.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

using tessel::FloatMatrix;
using tessel::PairArray;

using test_support::normal_matrix;
using test_support::ring_neighbors;

// Each test starts unseeded with the default thread count; both are put back
// when it ends.
class GivenNeighbors : public testing::Test {
 protected:
  test_support::RandomState random_state{std::nullopt};
  test_support::ThreadCount threads;

  const int n = 50, k = 4, n_MN = 2, n_FP = 8;
  const FloatMatrix X = normal_matrix(50, 3, 21);
  const PairArray nb = ring_neighbors(50, 4);
};

TEST_F(GivenNeighbors, UnsupportedDistanceIsRefusedFirstWithTheExactMessage) {
  threads.set(1);
  tessel::Rng before = tessel::thread_rng();
  try {
    tessel::generate_pair_no_neighbors(X, k, n_MN, n_FP, PairArray(3, 3), "cosine", false);
    ADD_FAILURE() << "cosine accepted";
  } catch (const tessel::not_supported& e) {
    EXPECT_STREQ(e.what(), "Distance other than euclidean, manhattan,angular or hamming is not supported");
  }
  EXPECT_EQ(before.next(), tessel::thread_rng().next());
}

TEST_F(GivenNeighbors, BadRequestsAreRefusedBeforeTheMNDraws) {
  struct Bad {
    PairArray neighbors;
    int n_MN, n_FP;
    const char* fragment;
  };
  PairArray outside = nb;
  outside(7, 1) = n;
  const Bad cases[] = {{ring_neighbors(n, 3), n_MN, n_FP, "expected 200 x 2"},
                       {outside, n_MN, n_FP, "names point 50 at row 7, column 1"},
                       {nb, -1, n_FP, "n_MN must be 0 or more, got -1"},
                       {nb, n_MN, 0, "n_FP must be 1 or more, got 0"},
                       {nb, n_MN, 47, "leaves 46 of the 50 points for 47"}};
  threads.set(1);
  for (const Bad& c : cases) {
    tessel::Rng before = tessel::thread_rng();
    try {
      tessel::generate_pair_no_neighbors(X, k, c.n_MN, c.n_FP, c.neighbors, "euclidean", false);
      ADD_FAILURE() << "no error for " << c.fragment;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
    EXPECT_EQ(before.next(), tessel::thread_rng().next()) << "drew before refusing: " << c.fragment;
  }
}

TEST_F(GivenNeighbors, UnseededCompletionKeepsTheNeighboursAndDrawsAfresh) {
  testing::internal::CaptureStdout();
  const tessel::Pairs a = tessel::generate_pair_no_neighbors(X, k, n_MN, n_FP, nb, "angular", true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const tessel::Pairs b = tessel::generate_pair_no_neighbors(X, k, n_MN, n_FP, nb, "angular", true);
  EXPECT_TRUE(a.pair_neighbors == nb);
  EXPECT_EQ(a.pair_MN.rows(), static_cast<std::size_t>(n * n_MN));
  ASSERT_EQ(a.pair_FP.rows(), static_cast<std::size_t>(n * n_FP));
  for (int i = 0; i < n; ++i) {
    for (int q = 0; q < n_FP; ++q) {
      const std::int32_t partner = a.pair_FP(i * n_FP + q, 1);
      for (int j = 0; j < k; ++j) EXPECT_NE(partner, nb(i * k + j, 1)) << "point " << i;
    }
  }
  EXPECT_FALSE(a.pair_MN == b.pair_MN);
  EXPECT_FALSE(a.pair_FP == b.pair_FP);
}

TEST_F(GivenNeighbors, SeededCompletionUsesTheRandomStateAndTheMetric) {
  random_state.set(31);
  testing::internal::CaptureStdout();
  const tessel::Pairs quiet = tessel::generate_pair_no_neighbors(X, k, n_MN, n_FP, nb, "manhattan", false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  testing::internal::CaptureStdout();
  threads.set(1);
  const tessel::Pairs loud = tessel::generate_pair_no_neighbors(X, k, n_MN, n_FP, nb, "manhattan", true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Triggered\n");
  threads.set(2);
  const tessel::Pairs two = tessel::generate_pair_no_neighbors(X, k, n_MN, n_FP, nb, "manhattan", false);

  const PairArray mn = tessel::sample_MN_pair_deterministic(X, n_MN, 31, 1);
  const PairArray fp = tessel::sample_FP_pair_deterministic(X, nb, k, n_FP, 31);
  EXPECT_FALSE(mn == tessel::sample_MN_pair_deterministic(X, n_MN, 31, 0));  // the metric matters here
  for (const tessel::Pairs* p : {&quiet, &loud, &two}) {
    EXPECT_TRUE(p->pair_neighbors == nb);
    EXPECT_TRUE(p->pair_MN == mn);
    EXPECT_TRUE(p->pair_FP == fp);
  }
}

// The whole given-neighbours path: an estimator with caller-given neighbour
// pairs fits raw data, repeatably when seeded.
TEST_F(GivenNeighbors, FitWithCallerGivenNeighbours) {
  const auto fit = [&](std::optional<std::int64_t> state) {
    tessel::Params p;
    p.n_neighbors = k;
    p.pair_neighbors = nb;
    p.num_iters = 40;
    p.random_state = state;
    tessel::Tessel estimator(p);
    estimator.fit(X);
    return estimator;
  };
  const tessel::Tessel first = fit(5), second = fit(5);
  ASSERT_EQ(first.embedding_.rows(), static_cast<std::size_t>(n));
  ASSERT_EQ(first.embedding_.cols(), 2u);
  for (float v : first.embedding_.values()) ASSERT_TRUE(std::isfinite(v));
  EXPECT_TRUE(first.pair_neighbors == nb);
  ASSERT_TRUE(first.pair_MN && first.pair_FP);
  EXPECT_EQ(first.pair_MN->rows(), static_cast<std::size_t>(n * first.n_MN));
  EXPECT_EQ(first.pair_FP->rows(), static_cast<std::size_t>(n * first.n_FP));
  EXPECT_TRUE(*first.pair_MN == *second.pair_MN);
  EXPECT_TRUE(*first.pair_FP == *second.pair_FP);
  EXPECT_TRUE(first.embedding_ == second.embedding_);

  const tessel::Tessel other = fit(6);
  EXPECT_FALSE(*first.pair_FP == *other.pair_FP);

  const tessel::Tessel free1 = fit(std::nullopt), free2 = fit(std::nullopt);
  EXPECT_TRUE(free1.pair_neighbors == nb);
  EXPECT_FALSE(*free1.pair_FP == *free2.pair_FP);
  EXPECT_FALSE(free1.embedding_ == free2.embedding_);
}

}  // namespace
