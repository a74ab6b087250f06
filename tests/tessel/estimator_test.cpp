#include <tessel/tessel.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "support.hpp"

namespace {

using tessel::FloatMatrix;
using tessel::PairArray;
using tessel::Params;
using testing::HasSubstr;

constexpr const char* annoy_line =
    "Warning: running ANNOY Indexing on high-dimensional data. Nearest-neighbor search may be slow!\n";

Params with_seed(std::optional<std::int64_t> seed) {
  Params p;
  p.random_state = seed;
  return p;
}

using test_support::grouped_pairs;

struct BadParams {
  const char* name;
  void (*spoil)(Params&);
  const char* message;
};

class ConstructionRefuses : public testing::TestWithParam<BadParams> {};

// The random state is replaced first, so a refused construction has changed it.
TEST_P(ConstructionRefuses, AfterReplacingTheRandomState) {
  for (std::optional<std::int64_t> seed : {std::optional<std::int64_t>(11), std::optional<std::int64_t>()}) {
    tessel::Tessel previous(with_seed(3));
    Params p = with_seed(seed);
    GetParam().spoil(p);
    try {
      tessel::Tessel estimator(p);
      FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), GetParam().message);
    }
    EXPECT_EQ(tessel::global_random_state(), seed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConstructionRefuses,
    testing::Values(BadParams{"n_dims_1", [](Params& p) { p.n_dims = 1; },
                              "The number of projection dimensions must be at least 2"},
                    BadParams{"lr_0", [](Params& p) { p.lr = 0; }, "The learning rate must be larger than 0"},
                    BadParams{"lr_negative", [](Params& p) { p.lr = -0.5; }, "The learning rate must be larger than 0"},
                    BadParams{"lr_nan", [](Params& p) { p.lr = std::nan(""); },
                              "The learning rate must be larger than 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Construction, StoresParametersAndRandomState) {
  Params p = with_seed(42);
  p.n_dims = 3;
  p.lr = 0.25;
  p.distance = "manhattan";
  const tessel::Tessel seeded(p);
  EXPECT_EQ(seeded.random_state, 42);
  EXPECT_EQ(seeded.n_dims, 3);
  EXPECT_EQ(seeded.lr, 0.25);
  EXPECT_EQ(seeded.distance, "manhattan");
  EXPECT_EQ(tessel::global_random_state(), 42);
  const tessel::Tessel unseeded(with_seed(std::nullopt));
  EXPECT_EQ(unseeded.random_state, 0);
  EXPECT_EQ(tessel::global_random_state(), std::nullopt);
}

struct MessageCase {
  const char* name;
  void (*set)(Params&);
  const char* out;
};

class ConstructionMessages : public testing::TestWithParam<MessageCase> {};

TEST_P(ConstructionMessages, OnStandardOutput) {
  Params p;
  GetParam().set(p);
  testing::internal::CaptureStdout();
  tessel::Tessel estimator(p);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConstructionMessages,
    testing::Values(
        MessageCase{"quiet", [](Params&) {}, ""},
        MessageCase{"seed_set", [](Params& p) { p.verbose = true; p.random_state = -42; },
                    "Warning: random state is set to -42\n"},
        MessageCase{"seed_removed", [](Params& p) { p.verbose = true; }, "Warning: random state is removed\n"},
        MessageCase{"annoy_line_even_quiet", [](Params& p) { p.apply_pca = false; }, annoy_line},
        MessageCase{"annoy_line_after_seed", [](Params& p) { p.verbose = true; p.apply_pca = false; },
                    "Warning: random state is removed\n"
                    "Warning: running ANNOY Indexing on high-dimensional data. Nearest-neighbor search may be slow!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Construction, HammingWarningOncePerProcess) {
  Params p;
  p.distance = "hamming";
  testing::internal::CaptureStderr();
  tessel::Tessel first(p);
  tessel::Tessel second(p);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "apply_pca = True for Hamming distance.\n");
}

// Stored neighbour pairs without an MN array make the run refuse right after
// the counts are derived, so the counts can be read without optimising.
void derive_counts_only(tessel::Tessel& estimator, std::size_t n) {
  estimator.pair_neighbors = PairArray(0, 2);
  estimator.pair_MN.reset();
  estimator.pair_FP = PairArray(0, 2);
  EXPECT_THROW(estimator.fit(FloatMatrix(n, 1)), std::invalid_argument);
}

struct CountCase {
  std::optional<int> n_neighbors;
  double MN_ratio, FP_ratio;
  std::size_t n;
  int expected_neighbors, expected_MN, expected_FP;
};

class DerivedCounts : public testing::TestWithParam<CountCase> {};

TEST_P(DerivedCounts, RoundHalvesToEven) {
  const CountCase& c = GetParam();
  Params p;
  p.n_neighbors = c.n_neighbors;
  p.MN_ratio = c.MN_ratio;
  p.FP_ratio = c.FP_ratio;
  tessel::Tessel estimator(p);
  derive_counts_only(estimator, c.n);
  EXPECT_EQ(estimator.n_neighbors, c.expected_neighbors);
  EXPECT_EQ(estimator.n_MN, c.expected_MN);
  EXPECT_EQ(estimator.n_FP, c.expected_FP);
}

INSTANTIATE_TEST_SUITE_P(Cases, DerivedCounts,
                         testing::Values(CountCase{std::nullopt, 0.5, 2.0, 10000, 10, 5, 20},
                                         CountCase{std::nullopt, 0.5, 2.0, 10001, 10, 5, 20},
                                         CountCase{std::nullopt, 0.5, 2.0, 100000, 25, 12, 50},
                                         CountCase{std::nullopt, 0.5, 2.0, 1000000, 40, 20, 80},
                                         CountCase{5, 0.5, 2.0, 10, 5, 2, 10},
                                         CountCase{15, 0.5, 2.0, 10, 15, 8, 30},
                                         CountCase{10, 0.0, 0.1, 10, 10, 0, 1}));

// The automatic choice is made once and kept for later, smaller data.
TEST(Fit, AutomaticNeighbourCountIsChosenOnce) {
  Params p;
  p.n_neighbors = std::nullopt;
  tessel::Tessel estimator(p);
  derive_counts_only(estimator, 100000);
  derive_counts_only(estimator, 500);
  EXPECT_EQ(estimator.n_neighbors, 25);
  EXPECT_EQ(estimator.n_MN, 12);
}

struct CountRefusal {
  const char* name;
  int n_neighbors;
  double FP_ratio;
  double MN_ratio;
  std::size_t n;
  const char* message;
};

class CountRefuses : public testing::TestWithParam<CountRefusal> {};

TEST_P(CountRefuses, WithItsMessage) {
  const CountRefusal& c = GetParam();
  Params p;
  p.n_neighbors = c.n_neighbors;
  p.FP_ratio = c.FP_ratio;
  p.MN_ratio = c.MN_ratio;
  tessel::Tessel estimator(p);
  for (bool sampling : {false, true}) {
    try {
      if (sampling) estimator.sample_pairs(FloatMatrix(c.n, 3));
      else estimator.fit(FloatMatrix(c.n, 3));
      FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CountRefuses,
    testing::Values(CountRefusal{"no_points", 10, 2.0, 0.5, 0, "The sample size must be larger than 0"},
                    CountRefusal{"no_neighbors", 0, 2.0, 0.5, 20, "The number of nearest neighbors can't be less than 1"},
                    CountRefusal{"fp_rounds_to_0", 5, 0.1, 0.5, 20, "The number of further points can't be less than 1"},
                    CountRefusal{"negative_mn", 5, 2.0, -1.0, 20, "The number of MN pairs can't be less than 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Summary, DefaultsAndChangedFields) {
  Params p;
  p.verbose = true;
  testing::internal::CaptureStdout();
  tessel::Tessel estimator(p);
  testing::internal::GetCapturedStdout();
  estimator.n_MN = 5;
  estimator.n_FP = 20;
  EXPECT_EQ(estimator.summary(),
            "Tessel(n_neighbors=10, n_MN=5, n_FP=20, distance=euclidean, lr=1.0, n_iters=450, apply_pca=True, "
            "opt_method='adam', verbose=True, intermediate=False, seed=None)");
  Params q = with_seed(7);
  q.lr = 1e-5;
  q.distance = "angular";
  q.intermediate = true;
  q.num_iters = 30;
  const tessel::Tessel other(q);
  EXPECT_EQ(other.summary(),
            "Tessel(n_neighbors=10, n_MN=0, n_FP=0, distance=angular, lr=1e-05, n_iters=30, apply_pca=True, "
            "opt_method='adam', verbose=False, intermediate=True, seed=7)");
}

// A small problem with caller-given neighbour pairs: the estimator samples
// the MN and further pairs itself, so it runs end to end without a search.
struct SmallFit : testing::Test {
  static constexpr std::size_t n = 60;
  FloatMatrix X = test_support::normal_matrix(n, 4, 5);
  PairArray nb = grouped_pairs(n, 10, 6);
  tessel::Tessel make(bool verbose = false, bool intermediate = false, int iters = 40) {
    Params p = with_seed(9);
    p.pair_neighbors = nb;
    p.verbose = verbose;
    p.intermediate = intermediate;
    p.num_iters = iters;
    return tessel::Tessel(p);
  }
};

TEST_F(SmallFit, VerboseFitPrintsTheSummaryThenTheRun) {
  tessel::Tessel estimator = make(true);
  testing::internal::CaptureStdout();
  estimator.fit(X);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, testing::StartsWith(estimator.summary() + "\nUsing user provided nearest neighbor pairs.\n"));
  EXPECT_THAT(out, HasSubstr("seed=9)"));
  EXPECT_THAT(out, HasSubstr("Iteration:   40, Loss: "));
  EXPECT_EQ(estimator.embedding_.rows(), n);
  EXPECT_EQ(estimator.embedding_.cols(), 2u);
}

// A saving fit stores all three arrays, so the next fit takes the stored
// path; save_pairs off keeps what was stored before.
TEST_F(SmallFit, StoredPairsAreReusedAndSaveOffKeepsThem) {
  tessel::Tessel estimator = make(true);
  testing::internal::CaptureStdout();
  estimator.fit(X, {}, /*save_pairs=*/false);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(estimator.pair_MN);
  EXPECT_FALSE(estimator.pair_FP);

  testing::internal::CaptureStdout();
  estimator.fit(X);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(estimator.pair_MN && estimator.pair_FP);
  EXPECT_EQ(*estimator.pair_neighbors, nb);
  EXPECT_EQ(estimator.pair_MN->rows(), n * 5);
  EXPECT_EQ(estimator.pair_FP->rows(), n * 20);
  const PairArray mn = *estimator.pair_MN;

  testing::internal::CaptureStdout();
  estimator.fit(X, {}, false);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Using stored pairs.\n"));
  EXPECT_EQ(*estimator.pair_MN, mn);

  estimator.del_pairs();
  EXPECT_FALSE(estimator.pair_neighbors || estimator.pair_MN || estimator.pair_FP);
}

TEST_F(SmallFit, FitTransformReturnsSnapshotsWithIntermediate) {
  tessel::Tessel with = make(false, true, 450);
  const auto result = with.fit_transform(X);
  ASSERT_TRUE(std::holds_alternative<tessel::Snapshots>(result));
  const auto& snaps = std::get<tessel::Snapshots>(result);
  ASSERT_EQ(snaps.size(), 13u);
  EXPECT_EQ(snaps[12], with.embedding_);

  tessel::Tessel without = make();
  const auto layout = without.fit_transform(X);
  ASSERT_TRUE(std::holds_alternative<FloatMatrix>(layout));
  EXPECT_EQ(std::get<FloatMatrix>(layout), without.embedding_);
  EXPECT_FALSE(without.intermediate_states);
}

// Any arithmetic input is fitted through its single-precision copy.
TEST_F(SmallFit, OtherElementTypesFitTheirFloatCopy) {
  tessel::Matrix<double> Xd(n, 4);
  for (std::size_t e = 0; e < X.size(); ++e) Xd.data()[e] = X.data()[e];
  tessel::Tessel a = make(), b = make();
  a.pair_MN = b.pair_MN = grouped_pairs(n, 5, 7);
  a.pair_FP = b.pair_FP = grouped_pairs(n, 20, 8);
  EXPECT_EQ(a.embed(Xd), b.embed(X));
}

TEST_F(SmallFit, FailedFitLeavesTheLayout) {
  tessel::Tessel estimator = make();
  estimator.fit(X);
  const FloatMatrix before = estimator.embedding_;
  estimator.pair_FP->operator()(3, 1) = static_cast<std::int32_t>(n);
  try {
    estimator.fit(X);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("pair_FP row 3"));
  }
  EXPECT_EQ(estimator.embedding_, before);
}

}  // namespace

namespace {
// sample_pairs announces itself before any check.
TEST(SamplePairs, AnnouncesBeforeChecking) {
  Params p;
  p.verbose = true;
  testing::internal::CaptureStdout();
  tessel::Tessel estimator(p);
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  EXPECT_THROW(estimator.sample_pairs(FloatMatrix(0, 3)), std::invalid_argument);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "sampling pairs\n");
}
// A moved-in matrix is fitted without a copy: the same layout and model as a
// fit of a copy, and the model's rows live in the caller's former buffer.
TEST(Fit, MovedMatrixIsFittedInPlace) {
  const FloatMatrix X = test_support::normal_matrix(200, 5, 21);
  Params p = with_seed(4);
  p.num_iters = 30;
  tessel::Tessel copied(p);
  copied.fit(X);
  tessel::Tessel moved(p);
  FloatMatrix mine = X;
  const float* buffer = mine.data();
  moved.fit(std::move(mine));
  EXPECT_EQ(moved.embedding_, copied.embedding_);
  ASSERT_TRUE(moved.model_ && copied.model_);
  EXPECT_EQ(*moved.model_, *copied.model_);
  EXPECT_EQ(moved.model_->rows.data(), buffer);
}

// A fit that keeps no model gives the same layout (it only lets the rows go
// early), leaves nothing to place on or save, and a later fit that keeps its
// model has one again.
TEST(Fit, WithoutAModelTheLayoutIsTheSame) {
  const FloatMatrix X = test_support::normal_matrix(300, 6, 23);
  Params p = with_seed(8);
  p.num_iters = 40;
  tessel::Tessel keeping(p);
  keeping.fit(X);
  tessel::Tessel lean(p);
  lean.keep_model = false;
  lean.fit(FloatMatrix(X));
  EXPECT_EQ(lean.embedding_, keeping.embedding_);
  EXPECT_FALSE(lean.model_.has_value());
  EXPECT_THROW(lean.transform(X), std::logic_error);
  EXPECT_THROW(lean.save_to_bytes(), std::logic_error);
  lean.keep_model = true;
  lean.del_pairs();  // the first fit stored its pairs; build them anew
  lean.fit(X);
  EXPECT_EQ(lean.embedding_, keeping.embedding_);
  ASSERT_TRUE(lean.model_.has_value());
  EXPECT_EQ(*lean.model_, *keeping.model_);
}

}  // namespace
