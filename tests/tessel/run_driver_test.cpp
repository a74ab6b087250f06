#include <tessel/tessel.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "optimize/gather_pass.hpp"
#include "fit/run_driver.hpp"
#include "support.hpp"

namespace {

using tessel::FloatMatrix;
using tessel::PairArray;
using testing::HasSubstr;

constexpr std::size_t n = 40;

FloatMatrix data(std::uint64_t seed) {
  tessel::Rng rng(seed);
  FloatMatrix X(n, 5);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < 5; ++k) X(i, k) = static_cast<float>(rng.normal() + (i % 2 ? 3.0 : 0.0) * (k == 0));
  return X;
}

using test_support::grouped_pairs;

struct Stored {
  PairArray nb = grouped_pairs(n, 4, 1), mn = grouped_pairs(n, 2, 2), fp = grouped_pairs(n, 8, 3);
};

tessel::RunResult run_stored(const Stored& s, int num_iters, bool intermediate, bool verbose = false,
                             const tessel::Init& init = {}) {
  FloatMatrix X = data(7);
  return tessel::tessel(X, 2, 4, 2, 8, s.nb, s.mn, s.fp, "euclidean", 1.0, num_iters, init, true, verbose,
                        intermediate);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Hand-stepped reference: the run loop's gradient kernel and the public Adam
// step driven by the schedule, with the losses (by the public kernel's rule)
// seen before each update.
struct HandRun {
  FloatMatrix Y;
  std::vector<float> losses;
  std::vector<FloatMatrix> after;  // layout after each update count, index = updates
};
HandRun step_by_hand(FloatMatrix Y, const Stored& s, int iters) {
  HandRun h;
  FloatMatrix m(Y.rows(), Y.cols()), v(Y.rows(), Y.cols());
  h.after.push_back(Y);
  for (int itr = 0; itr < iters; ++itr) {
    const tessel::Weights w = tessel::schedule_weights(itr);
    const tessel::detail::PairWeights pw{static_cast<float>(w.w_neighbors), static_cast<float>(w.w_MN),
                                         static_cast<float>(w.w_FP)};
    h.losses.push_back(tessel::tessel_grad(Y, s.nb, s.mn, s.fp, pw.w_neighbors, pw.w_MN, pw.w_FP)(Y.rows(), 0));
    const FloatMatrix g = tessel::detail::gather_gradient(Y, s.nb, s.mn, s.fp, pw);
    tessel::update_embedding_adam(Y, g, m, v, 0.9f, 0.999f, 1.0f, itr);
    h.after.push_back(Y);
  }
  h.Y = Y;
  return h;
}

TEST(Schedule, ThreePhases) {
  struct Case { int itr; double nb, mn, fp; };
  for (const Case c : {Case{0, 2, 1000, 1}, Case{50, 2, 501.5, 1}, Case{99, 2, (1 - 0.99) * 1000 + 0.99 * 3, 1},
                       Case{100, 3, 3, 1}, Case{199, 3, 3, 1}, Case{200, 1, 0, 1}, Case{449, 1, 0, 1}}) {
    const tessel::Weights w = tessel::schedule_weights(c.itr);
    EXPECT_EQ(w.w_neighbors, c.nb) << c.itr;
    EXPECT_DOUBLE_EQ(w.w_MN, c.mn) << c.itr;
    EXPECT_EQ(w.w_FP, c.fp) << c.itr;
  }
}

// The whole 450-iteration run equals the kernels stepped by hand, bit for
// bit, and every snapshot holds the layout after its checkpoint's updates.
TEST(RunDriver, StoredPairsRunEqualsHandSteppedKernels) {
  const Stored s;
  const tessel::RunResult run = run_stored(s, 450, true);
  ASSERT_TRUE(run.intermediate_states);
  const tessel::Snapshots& snaps = *run.intermediate_states;
  ASSERT_EQ(snaps.size(), 13u);
  // Stored path: no preprocessing, "pca" start = 0.01 x the components of the raw data.
  const FloatMatrix scores = tessel::pca_scores(data(7), 2, std::nullopt);
  for (std::size_t e = 0; e < scores.size(); ++e)
    EXPECT_EQ(snaps[0].data()[e], static_cast<float>(0.01 * scores.data()[e]));
  const HandRun hand = step_by_hand(snaps[0], s, 450);
  EXPECT_EQ(run.embedding, hand.Y);
  for (std::size_t k = 0; k < 13; ++k)
    EXPECT_EQ(snaps[k], hand.after[static_cast<std::size_t>(tessel::snapshot_checkpoints[k])]) << "slot " << k;
  EXPECT_EQ(snaps[12], run.embedding);
  EXPECT_EQ(run.pair_neighbors, s.nb);
  EXPECT_EQ(run.pair_MN, s.mn);
  EXPECT_EQ(run.pair_FP, s.fp);
}

// A run whose caller keeps no pairs gives the same layout and snapshots and
// hands back no arrays; a verbose one still prints its losses from them.
TEST(RunDriver, RunThatKeepsNoPairsGivesTheSameLayout) {
  const Stored s;
  const tessel::RunResult kept = run_stored(s, 450, true);
  for (const bool verbose : {false, true}) {
    FloatMatrix X = data(7);
    testing::internal::CaptureStdout();
    const tessel::RunResult dropped = tessel::detail::run_embedding(
        X, 2, 4, 2, 8, s.nb, s.mn, s.fp, "euclidean", 1.0, 450, {}, true, verbose, true, 0, {}, /*keep_pairs=*/false);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(dropped.embedding, kept.embedding) << "verbose " << verbose;
    EXPECT_EQ(*dropped.intermediate_states, *kept.intermediate_states) << "verbose " << verbose;
    if (verbose) {
      EXPECT_THAT(out, HasSubstr("Iteration:  450, Loss: "));
      EXPECT_EQ(dropped.pair_FP, s.fp);
    } else {
      EXPECT_EQ(dropped.pair_neighbors.rows() + dropped.pair_MN.rows() + dropped.pair_FP.rows(), 0u);
    }
  }
}

// A short run fills only the slots it reaches; a long one takes no snapshot
// after 450 updates.
TEST(RunDriver, SnapshotsOfShorterAndLongerRuns) {
  const Stored s;
  const tessel::RunResult short_run = run_stored(s, 65, true);
  const HandRun hand = step_by_hand((*short_run.intermediate_states)[0], s, 65);
  const tessel::Snapshots& snaps = *short_run.intermediate_states;
  ASSERT_EQ(snaps.size(), 13u);
  EXPECT_EQ(snaps[3], hand.after[60]);
  for (std::size_t k = 4; k < 13; ++k) EXPECT_EQ(snaps[k], FloatMatrix(n, 2)) << "slot " << k;

  const tessel::RunResult long_run = run_stored(s, 460, true);
  const tessel::RunResult exact = run_stored(s, 450, false);
  EXPECT_FALSE(exact.intermediate_states);
  EXPECT_EQ((*long_run.intermediate_states)[12], exact.embedding);
  EXPECT_NE(long_run.embedding, exact.embedding);
}

// The layout and every snapshot keep the bits of the kernels stepped by hand
// on any number of threads. Several thousand points make several blocks of
// work; the pairs include pairs (i, i) and an empty MN array.
TEST(RunDriver, LayoutBitsDoNotDependOnThreads) {
  constexpr std::size_t big = 5000;
  tessel::Rng rng(99);
  auto pairs_of = [&](int k) {
    PairArray P(big * static_cast<std::size_t>(k), 2);
    for (std::size_t r = 0; r < P.rows(); ++r) {
      P(r, 0) = static_cast<std::int32_t>(r / static_cast<std::size_t>(k));
      P(r, 1) = r % 97 == 0 ? P(r, 0) : static_cast<std::int32_t>(rng.uniform(big));
    }
    return P;
  };
  const PairArray nb = pairs_of(4), fp = pairs_of(8);
  for (const auto& [dims, mn] : {std::pair<int, PairArray>{2, pairs_of(2)}, {3, PairArray(0, 2)}}) {
    FloatMatrix start(big, static_cast<std::size_t>(dims));
    for (float& y : start.values()) y = static_cast<float>(rng.normal());
    const int iters = 120;  // through the first two phases of the schedule
    auto run = [&](int threads) {
      test_support::ThreadCount guard(threads);
      FloatMatrix X(big, 3);
      return tessel::tessel(X, dims, 4, static_cast<int>(mn.rows() / big), 8, nb, mn, fp, "euclidean", 1.0, iters,
                            start, true, false, true);
    };
    const tessel::RunResult first = run(1);
    // The same start the driver built, stepped by hand.
    FloatMatrix Y = (*first.intermediate_states)[0], m(big, static_cast<std::size_t>(dims)), v = m;
    std::vector<FloatMatrix> after = {Y};
    for (int itr = 0; itr < iters; ++itr) {
      const tessel::Weights w = tessel::schedule_weights(itr);
      const FloatMatrix g = tessel::detail::gather_gradient(
          Y, nb, mn, fp,
          {static_cast<float>(w.w_neighbors), static_cast<float>(w.w_MN), static_cast<float>(w.w_FP)});
      tessel::update_embedding_adam(Y, g, m, v, 0.9f, 0.999f, 1.0f, itr);
      after.push_back(Y);
    }
    EXPECT_EQ(first.embedding, Y) << dims << " columns";
    EXPECT_EQ((*first.intermediate_states)[5], after[120]) << dims << " columns";
    EXPECT_NE(first.embedding, (*first.intermediate_states)[0]);
    for (int threads : {2, 3}) {
      const tessel::RunResult other = run(threads);
      EXPECT_EQ(other.embedding, first.embedding) << dims << " columns, " << threads << " threads";
      EXPECT_EQ((*other.intermediate_states)[4], (*first.intermediate_states)[4]);
    }
  }
}

TEST(RunDriver, ZeroIterationsReturnTheInitialLayoutAndPrintNoLoss) {
  const Stored s;
  testing::internal::CaptureStdout();
  const tessel::RunResult run = run_stored(s, 0, true, true);
  const std::vector<std::string> out = lines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(run.embedding, (*run.intermediate_states)[0]);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "Using stored pairs.");
  EXPECT_THAT(out[1], testing::StartsWith("Elapsed time: "));
}

// Messages of a verbose run: the initial loss in its shortest double text,
// then every tenth iteration with the loss before that iteration's update,
// each loss by the public kernel's rule (single-precision accumulators).
TEST(RunDriver, VerboseRunMessages) {
  const Stored s;
  testing::internal::CaptureStdout();
  const tessel::RunResult run = run_stored(s, 25, false, true);
  const std::vector<std::string> out = lines(testing::internal::GetCapturedStdout());
  const FloatMatrix Y0 = run_stored(s, 0, false).embedding;
  const HandRun hand = step_by_hand(Y0, s, 25);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], "Using stored pairs.");
  EXPECT_EQ(out[1], "Initial Loss: " + tessel::format_double(static_cast<double>(hand.losses[0])));
  char expected[64];
  std::snprintf(expected, sizeof expected, "Iteration:   10, Loss: %f", static_cast<double>(hand.losses[9]));
  EXPECT_EQ(out[2], expected);
  std::snprintf(expected, sizeof expected, "Iteration:   20, Loss: %f", static_cast<double>(hand.losses[19]));
  EXPECT_EQ(out[3], expected);
  EXPECT_TRUE(std::regex_match(out[4], std::regex(R"(Elapsed time: 0:00:\d\d(\.\d{6})?)"))) << out[4];
}

TEST(RunDriver, RandomStartIsSeededByTheProcessRandomState) {
  const Stored s;
  auto start = [&] { return run_stored(s, 0, false, false, std::string("random")).embedding; };
  test_support::RandomState state(7);
  const FloatMatrix a = start(), b = start();
  state.set(8);
  const FloatMatrix c = start();
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  double ss = 0;
  for (float y : a.values()) ss += static_cast<double>(y) * y;
  EXPECT_NEAR(std::sqrt(ss / static_cast<double>(a.size())), 1e-4, 0.3e-4);
}

// A given start is standardised per column with the population deviation; a
// constant column is only centred.
TEST(RunDriver, GivenStartIsStandardised) {
  const Stored s;
  FloatMatrix given(n, 2);
  for (std::size_t i = 0; i < n; ++i) {
    given(i, 0) = static_cast<float>(i % 4);  // values 0..3: mean 1.5, population sd sqrt(1.25)
    given(i, 1) = 5.0f;
  }
  const FloatMatrix Y = run_stored(s, 0, false, false, given).embedding;
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_FLOAT_EQ(Y(i, 0), static_cast<float>(1e-4 * ((i % 4) - 1.5) / std::sqrt(1.25)));
    EXPECT_EQ(Y(i, 1), 0.0f);
  }
}

struct Refusal {
  const char* name;
  std::function<void(Stored&, tessel::Init&)> spoil;
  std::vector<const char*> fragments;
};

class RunRefuses : public testing::TestWithParam<Refusal> {};

// Bad input is refused before the first loss is computed.
TEST_P(RunRefuses, BeforeOptimising) {
  Stored s;
  tessel::Init init;
  GetParam().spoil(s, init);
  FloatMatrix X = data(7);
  testing::internal::CaptureStdout();
  try {
    tessel::tessel(X, 2, 4, 2, 8, s.nb, s.mn, s.fp, "euclidean", 1.0, 10, init, true, true, false);
    testing::internal::GetCapturedStdout();
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::Not(HasSubstr("Loss")));
    for (const char* f : GetParam().fragments) EXPECT_THAT(e.what(), HasSubstr(f));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunRefuses,
    testing::Values(
        Refusal{"fp_index_n", [](Stored& s, tessel::Init&) { s.fp(17, 1) = n; }, {"pair_FP", "row 17", "40"}},
        Refusal{"nb_negative", [](Stored& s, tessel::Init&) { s.nb(3, 0) = -1; }, {"pair_neighbors", "row 3", "-1"}},
        Refusal{"mn_three_columns", [](Stored& s, tessel::Init&) { s.mn = PairArray(5, 3); }, {"pair_MN", "5 x 3"}},
        Refusal{"init_wrong_shape", [](Stored&, tessel::Init& i) { i = FloatMatrix(n, 3); }, {"Yinit", "40 x 2", "40 x 3"}},
        Refusal{"init_unknown_text", [](Stored&, tessel::Init& i) { i = std::string("spectral"); }, {"Yinit", "spectral"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunDriver, StoredNeighboursWithOnlyOneOtherArrayAreRefused) {
  const Stored s;
  FloatMatrix X = data(7);
  for (bool drop_mn : {true, false}) {
    std::optional<PairArray> mn = s.mn, fp = s.fp;
    (drop_mn ? mn : fp).reset();
    try {
      tessel::tessel(X, 2, 4, 2, 8, s.nb, mn, fp, "euclidean", 1.0, 10, {}, true, false, false);
      FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(drop_mn ? "pair_MN is absent" : "pair_FP is absent"));
    }
  }
}

// Given neighbour pairs of the wrong shape: the fixed line on standard output
// whatever verbose says, then an error without message.
TEST(RunDriver, GivenNeighboursOfWrongShape) {
  FloatMatrix X = data(7);
  for (const PairArray& bad : {grouped_pairs(n, 3, 1), PairArray(n * 4, 3)}) {
    testing::internal::CaptureStdout();
    try {
      tessel::tessel(X, 2, 4, 2, 8, bad, std::nullopt, std::nullopt, "euclidean", 1.0, 10, {}, true, false, false);
      testing::internal::GetCapturedStdout();
      FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(testing::internal::GetCapturedStdout(),
                "The shape of the user provided nearest neighbor pairs is incorrect.\n");
      EXPECT_STREQ(e.what(), "");
    }
  }
}

// Given neighbour pairs are completed by sampling; the data is not preprocessed.
TEST(RunDriver, GivenNeighboursAreCompletedWithoutPreprocessing) {
  test_support::RandomState state(3);
  const Stored s;
  FloatMatrix X = data(7);
  testing::internal::CaptureStdout();
  const tessel::RunResult run =
      tessel::tessel(X, 2, 4, 2, 8, s.nb, std::nullopt, std::nullopt, "euclidean", 1.0, 5, {}, true, true, false);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Using user provided nearest neighbor pairs.\n"));
  EXPECT_THAT(out, HasSubstr("Pairs sampled successfully.\n"));
  EXPECT_EQ(X, data(7));
  EXPECT_EQ(run.pair_neighbors, s.nb);
  EXPECT_EQ(run.pair_MN.rows(), n * 2);
  EXPECT_EQ(run.pair_FP.rows(), n * 8);
}

}  // namespace
