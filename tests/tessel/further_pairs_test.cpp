#include <tessel/tessel.hpp>

#include <gtest/gtest.h>

#include "support.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using tessel::FloatMatrix;
using tessel::PairArray;

// Neighbour pairs of a ring: point i's partners are i+1 ... i+k (mod n).
using test_support::ring_neighbors;

std::vector<std::int32_t> rejection_list(const PairArray& nb, int k, int i) {
  std::vector<std::int32_t> out;
  for (int q = 0; q < k; ++q) out.push_back(nb(i * k + q, 1));
  return out;
}

// The full draw sample_FP makes when the calling thread's generator starts from `seed`.
std::vector<std::int32_t> draw_with_seed(std::uint64_t seed, int n_samples, int maximum,
                                         const std::vector<std::int32_t>& reject) {
  tessel::thread_rng().seed(seed);
  return tessel::sample_FP(n_samples, maximum, reject);
}

struct DrawCase {
  int n_samples, maximum;
  std::vector<std::int32_t> reject;
};

class SampleFPDraw : public testing::TestWithParam<DrawCase> {};

TEST_P(SampleFPDraw, ValuesAreDistinctInRangeAndNeverRejected) {
  const DrawCase& c = GetParam();
  const std::set<std::int32_t> rejected(c.reject.begin(), c.reject.end());
  std::set<std::int32_t> seen_overall;
  for (int trial = 0; trial < 300; ++trial) {
    const std::vector<std::int32_t> draw = tessel::sample_FP(c.n_samples, c.maximum, c.reject);
    ASSERT_EQ(draw.size(), static_cast<std::size_t>(c.n_samples));
    const std::set<std::int32_t> distinct(draw.begin(), draw.end());
    ASSERT_EQ(distinct.size(), draw.size());
    for (std::int32_t v : draw) {
      ASSERT_GE(v, 0);
      ASSERT_LT(v, c.maximum);
      ASSERT_EQ(rejected.count(v), 0u) << v;
      seen_overall.insert(v);
    }
  }
  // Every value that is allowed turns up somewhere.
  int allowed = 0;
  for (int v = 0; v < c.maximum; ++v) allowed += rejected.count(v) == 0;
  EXPECT_EQ(seen_overall.size(), static_cast<std::size_t>(allowed));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SampleFPDraw,
    testing::Values(DrawCase{5, 20, {}}, DrawCase{5, 20, {0, 3, 19}},
                    // duplicated and out-of-range entries take nothing away
                    DrawCase{4, 7, {2, 2, 2, -5, 7, 100}},
                    // exactly as many allowed values as asked: the draw is a permutation of them
                    DrawCase{3, 6, {0, 2, 4}}, DrawCase{1, 1, {}}));

TEST(SampleFP, RefusesDrawsThatCanNeverFinishBeforeDrawing) {
  struct Bad {
    int n_samples, maximum;
    std::vector<std::int32_t> reject;
    const char* fragment;
  };
  for (const Bad& c : {Bad{5, 4, {}, "cannot draw 5 distinct values from [0, 4) when 0 of them are rejected"},
                       Bad{4, 5, {0, 1, 1, 7, -1}, "when 2 of them are rejected"},
                       Bad{1, 3, {0, 1, 2}, "when 3 of them are rejected"},
                       Bad{1, 0, {}, "from [0, 0)"},
                       Bad{-1, 5, {}, "n_samples must be 0 or more, got -1"}}) {
    tessel::Rng before = tessel::thread_rng();
    try {
      tessel::sample_FP(c.n_samples, c.maximum, c.reject);
      ADD_FAILURE() << "no error for " << c.fragment;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
    EXPECT_EQ(before.next(), tessel::thread_rng().next()) << "drew before refusing: " << c.fragment;
  }
  EXPECT_TRUE(tessel::sample_FP(0, 0, {}).empty());
}

using FPSampler = std::function<PairArray(const FloatMatrix&, const PairArray&, int, int)>;

struct Variant {
  const char* name;
  FPSampler sample;
};

const Variant kVariants[] = {
    {"unseeded", [](const FloatMatrix& X, const PairArray& nb, int k, int n_FP) { return tessel::sample_FP_pair(X, nb, k, n_FP); }},
    {"seeded", [](const FloatMatrix& X, const PairArray& nb, int k, int n_FP) {
       return tessel::sample_FP_pair_deterministic(X, nb, k, n_FP, 17);
     }}};

class FPPairs : public testing::TestWithParam<Variant> {};

TEST_P(FPPairs, PartnersAvoidTheNeighboursButMayBeThePointItself) {
  const int n = 40, k = 4, n_FP = 6;
  const FloatMatrix X(n, 3);
  const PairArray nb = ring_neighbors(n, k);
  int self = 0;
  for (int rep = 0; rep < 5; ++rep) {
    const PairArray fp = GetParam().sample(X, nb, k, n_FP);
    ASSERT_EQ(fp.rows(), static_cast<std::size_t>(n * n_FP));
    ASSERT_EQ(fp.cols(), 2u);
    for (int i = 0; i < n; ++i) {
      const auto reject = rejection_list(nb, k, i);
      for (int q = 0; q < n_FP; ++q) {
        const std::int32_t partner = fp(i * n_FP + q, 1);
        ASSERT_EQ(fp(i * n_FP + q, 0), i);
        ASSERT_GE(partner, 0);
        ASSERT_LT(partner, n);
        ASSERT_EQ(std::count(reject.begin(), reject.end(), partner), 0) << "point " << i << " got neighbour " << partner;
        self += partner == i;
      }
    }
  }
  EXPECT_GT(self, 0);
}

// Duplicated neighbour partners reject one value only, so a point with four
// copies of one neighbour can still draw n_FP = n - 1 further partners.
TEST_P(FPPairs, RepeatedNeighboursCountOnce) {
  const int n = 6, k = 4;
  PairArray nb(n * k, 2);
  for (int i = 0; i < n; ++i) {
    for (int q = 0; q < k; ++q) {
      nb(i * k + q, 0) = i;
      nb(i * k + q, 1) = (i + 1) % n;
    }
  }
  const PairArray fp = GetParam().sample(FloatMatrix(n, 2), nb, k, n - 1);
  for (int i = 0; i < n; ++i) {
    for (int q = 0; q < n - 1; ++q) EXPECT_NE(fp(i * (n - 1) + q, 1), (i + 1) % n);
  }
}

struct Refusal {
  const char* what;
  int n;
  std::function<PairArray()> neighbors;
  int n_neighbors, n_FP;
  const char* fragment;
};

TEST_P(FPPairs, RefusesBadRequestsBeforeAnyDraw) {
  const auto with = [](int n, int k, int row, int col, std::int32_t value) {
    return [=] {
      PairArray nb = ring_neighbors(n, k);
      nb(row, col) = value;
      return nb;
    };
  };
  const Refusal cases[] = {
      {"n_FP zero", 40, [] { return ring_neighbors(40, 4); }, 4, 0, "n_FP must be 1 or more, got 0"},
      {"n_FP negative", 40, [] { return ring_neighbors(40, 4); }, 4, -3, "n_FP must be 1 or more, got -3"},
      {"negative n_neighbors", 40, [] { return PairArray(0, 2); }, -1, 5, "n_neighbors must be 0 or more, got -1"},
      {"too few rows", 40, [] { return ring_neighbors(39, 4); }, 4, 5, "is 156 x 2, expected 160 x 2"},
      {"rows for another n_neighbors", 40, [] { return ring_neighbors(40, 4); }, 5, 5, "expected 200 x 2"},
      {"three columns", 2, [] { return PairArray(2, 3); }, 1, 1, "is 2 x 3, expected 2 x 2"},
      {"partner beyond the data", 40, with(40, 4, 157, 1, 40), 4, 5, "names point 40 at row 157, column 1"},
      {"negative partner", 40, with(40, 4, 3, 1, -1), 4, 5, "names point -1 at row 3, column 1"},
      {"first column beyond the data", 40, with(40, 4, 9, 0, 1000), 4, 5, "names point 1000 at row 9, column 0"},
      {"too few points left", 8, [] { return ring_neighbors(8, 4); }, 4, 5,
       "Point 0 has 4 distinct neighbour partners, which leaves 4 of the 8 points for 5"},
  };
  for (const Refusal& c : cases) {
    test_support::ThreadCount threads(1);  // the loop body then draws from this thread's generator
    tessel::Rng before = tessel::thread_rng();
    try {
      GetParam().sample(FloatMatrix(c.n, 2), c.neighbors(), c.n_neighbors, c.n_FP);
      ADD_FAILURE() << "no error for " << c.what;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << c.what << ": " << e.what();
    }
    EXPECT_EQ(before.next(), tessel::thread_rng().next()) << "drew before refusing: " << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, FPPairs, testing::ValuesIn(kVariants),
                         [](const testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

// Each kept value is position k of the draw seeded with random_state + i*n_FP + k,
// the very draw sample_FP makes from that seed; so the draw behind (i, k) with
// r + 1 is the draw behind (i, k + 1) with r.
TEST(FPPairsDeterministic, KeptValuesComeFromTheDrawOfTheShiftedSeed) {
  const int n = 30, k = 3, n_FP = 5;
  const FloatMatrix X(n, 2);
  const PairArray nb = ring_neighbors(n, k);
  for (const std::int64_t r : {std::int64_t{123}, std::int64_t{-1}}) {
    const PairArray a = tessel::sample_FP_pair_deterministic(X, nb, k, n_FP, r);
    const PairArray b = tessel::sample_FP_pair_deterministic(X, nb, k, n_FP, r + 1);
    EXPECT_FALSE(a == b);
    for (int i = 0; i < n; ++i) {
      const auto reject = rejection_list(nb, k, i);
      for (int q = 0; q + 1 < n_FP; ++q) {
        const auto seed = static_cast<std::uint64_t>(r + 1 + std::int64_t{i} * n_FP + q);
        const std::vector<std::int32_t> draw = draw_with_seed(seed, n_FP, n, reject);
        ASSERT_EQ(b(i * n_FP + q, 1), draw[q]) << "r+1, point " << i << " k " << q;
        ASSERT_EQ(a(i * n_FP + q + 1, 1), draw[q + 1]) << "r, point " << i << " k " << q + 1;
      }
    }
  }
}

// Every partner, at every position, is uniform over the values its point does
// not reject (the point itself included): seeded over many seeds, and
// unseeded, which draws one value a partner instead of position k of a draw.
// A ring of 10 points that reject the next 3.
TEST(FPPairs, EachPositionIsUniformOverTheValuesNotRejected) {
  const int n = 10, k = 3, n_FP = 5, reps = 3000;
  const FloatMatrix X(n, 2);
  const PairArray nb = ring_neighbors(n, k);
  const std::function<PairArray(int)> samplers[] = {
      [&](int) { return tessel::sample_FP_pair(X, nb, k, n_FP); },
      [&](int rep) { return tessel::sample_FP_pair_deterministic(X, nb, k, n_FP, 1000 + std::int64_t{rep} * n * n_FP); }};
  for (int v = 0; v < 2; ++v) {
    std::vector<int> count(static_cast<std::size_t>(n_FP * n * n), 0);  // [position][point][partner]
    for (int rep = 0; rep < reps; ++rep) {
      const PairArray fp = samplers[v](rep);
      for (int i = 0; i < n; ++i) {
        for (int q = 0; q < n_FP; ++q) ++count[static_cast<std::size_t>((q * n + i) * n + fp(i * n_FP + q, 1))];
      }
    }
    // 3,000 draws over 7 values: about 429 each, sd about 19.
    const double expected = static_cast<double>(reps) / (n - k);
    for (int q = 0; q < n_FP; ++q) {
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
          const int got = count[static_cast<std::size_t>((q * n + i) * n + j)];
          const int offset = (j - i + n) % n;
          const std::string where = std::string(v == 0 ? "unseeded" : "seeded") + ", position " + std::to_string(q) +
                                    ", point " + std::to_string(i) + ", partner " + std::to_string(j);
          if (offset >= 1 && offset <= k) {
            EXPECT_EQ(got, 0) << where;
          } else {
            EXPECT_NEAR(got, expected, 6 * 19.2) << where;
          }
        }
      }
    }
  }
}

TEST(ThreadCount, SeededFurtherPairsAreTheSameForAnyThreadCount) {
  const int n = 2000, k = 10, n_FP = 20;
  const FloatMatrix X(n, 1);
  const PairArray nb = ring_neighbors(n, k);
  test_support::ThreadCount guard(1);
  const PairArray one = tessel::sample_FP_pair_deterministic(X, nb, k, n_FP, 99);
  for (int threads : {2, 3}) {
    guard.set(threads);
    EXPECT_TRUE(tessel::sample_FP_pair_deterministic(X, nb, k, n_FP, 99) == one) << threads << " threads";
  }
}

TEST(ThreadCount, UnseededFurtherPairsDifferFromRunToRun) {
  const int n = 500, k = 10, n_FP = 20;
  const FloatMatrix X(n, 1);
  const PairArray nb = ring_neighbors(n, k);
  for (int threads : {1, 2}) {
    test_support::ThreadCount guard(threads);
    EXPECT_FALSE(tessel::sample_FP_pair(X, nb, k, n_FP) == tessel::sample_FP_pair(X, nb, k, n_FP));
  }
}

}  // namespace
