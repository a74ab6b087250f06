#include <tessel/tessel.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "optimize/gather_pass.hpp"
#include "optimize/locality_order.hpp"
#include "optimize/pair_plan.hpp"
#include "system/tuning.hpp"
#include "support.hpp"

namespace {

// The three kernels of the gather pass: two columns four pairs at a time, two
// columns one pair at a time, any width.
std::vector<tessel::detail::Tuning> kernels() {
  std::vector<tessel::detail::Tuning> all(3);
  for (auto& how : all) how.prefetch = 16;
  all[1].simd = false;
  all[2].two_d = all[2].simd = false;
  return all;
}

using tessel::FloatMatrix;
using tessel::PairArray;

using test_support::normal_matrix;

PairArray random_pairs(std::size_t m, std::size_t n, std::uint64_t seed) {
  tessel::Rng rng(seed);
  PairArray P(m, 2);
  for (auto& p : P.values()) p = static_cast<std::int32_t>(rng.uniform(static_cast<std::uint32_t>(n)));
  return P;
}

PairArray pairs(std::vector<std::int32_t> flat) {
  const std::size_t m = flat.size() / 2;
  return PairArray(m, 2, std::move(flat));
}

// The loss written straight from its definition, entirely in double precision.
double reference_loss(const std::vector<double>& Y, std::size_t dims, const PairArray& nb, const PairArray& mn,
                      const PairArray& fp, double wn, double wm, double wf) {
  auto d_of = [&](std::int32_t i, std::int32_t j) {
    double d = 1.0;
    for (std::size_t k = 0; k < dims; ++k) {
      const double y = Y[i * dims + k] - Y[j * dims + k];
      d += y * y;
    }
    return d;
  };
  double loss = 0.0;
  for (std::size_t r = 0; r < nb.rows(); ++r) {
    const double d = d_of(nb(r, 0), nb(r, 1));
    loss += wn * d / (10.0 + d);
  }
  for (std::size_t r = 0; r < mn.rows(); ++r) {
    const double d = d_of(mn(r, 0), mn(r, 1));
    loss += wm * d / (10000.0 + d);
  }
  for (std::size_t r = 0; r < fp.rows(); ++r) loss += wf / (1.0 + d_of(fp(r, 0), fp(r, 1)));
  return loss;
}

class GradientFiniteDifference : public testing::TestWithParam<std::size_t> {};

// Every coordinate's gradient matches a central difference of the loss; a sign
// error, a missing factor 2 or a swapped row would miss by far more than the
// tolerance. MN distances are made large enough for their term to matter.
TEST_P(GradientFiniteDifference, MatchesCentralDifferenceOfTheLoss) {
  const std::size_t dims = GetParam();
  const std::size_t n = 8;
  const FloatMatrix Y = normal_matrix(n, dims, 3 + dims, 2.0);
  const PairArray nb = random_pairs(12, n, 11), fp = random_pairs(15, n, 13);
  PairArray mn = random_pairs(6, n, 12);
  const float wn = 2.0f, wm = 37.5f, wf = 1.5f;
  const FloatMatrix grad = tessel::tessel_grad(Y, nb, mn, fp, wn, wm, wf);
  ASSERT_EQ(grad.rows(), n + 1);
  ASSERT_EQ(grad.cols(), dims);

  std::vector<double> Yd(Y.values().begin(), Y.values().end());
  const double loss = reference_loss(Yd, dims, nb, mn, fp, wn, wm, wf);
  EXPECT_NEAR(grad(n, 0), loss, 1e-5 * loss);
  for (std::size_t k = 1; k < dims; ++k) EXPECT_EQ(grad(n, k), 0.0f) << "loss row entry " << k;

  const double h = 1e-5;
  for (std::size_t e = 0; e < n * dims; ++e) {
    std::vector<double> up = Yd, down = Yd;
    up[e] += h;
    down[e] -= h;
    const double numeric = (reference_loss(up, dims, nb, mn, fp, wn, wm, wf) -
                            reference_loss(down, dims, nb, mn, fp, wn, wm, wf)) / (2 * h);
    EXPECT_NEAR(grad.data()[e], numeric, 1e-4 * std::abs(numeric) + 1e-6) << "entry " << e;
  }
}

INSTANTIATE_TEST_SUITE_P(LayoutWidths, GradientFiniteDifference, testing::Values(2, 3, 5));

struct SelfPairCase {
  const char* kind;
  int which;  // 0 neighbour, 1 MN, 2 further
  float w;
  double expected;
};

class SelfPair : public testing::TestWithParam<SelfPairCase> {};

// A pair (i, i) has d = 1: a constant loss and no gradient at all.
TEST_P(SelfPair, ContributesItsConstantAndNoGradient) {
  const SelfPairCase& c = GetParam();
  const FloatMatrix Y = normal_matrix(3, 2, 5, 1.0);
  PairArray arrays[3] = {PairArray(0, 2), PairArray(0, 2), PairArray(0, 2)};
  arrays[c.which] = pairs({1, 1});
  float w[3] = {0, 0, 0};
  w[c.which] = c.w;
  const FloatMatrix grad = tessel::tessel_grad(Y, arrays[0], arrays[1], arrays[2], w[0], w[1], w[2]);
  EXPECT_EQ(grad(3, 0), static_cast<float>(c.expected));
  for (std::size_t e = 0; e < 3 * 2; ++e) EXPECT_EQ(grad.data()[e], 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SelfPair,
                         testing::Values(SelfPairCase{"neighbour", 0, 2.0f, 2.0 / 11.0},
                                         SelfPairCase{"MN", 1, 1000.0f, 1000.0 / 10001.0},
                                         SelfPairCase{"further", 2, 1.0f, 0.5}),
                         [](const auto& info) { return std::string(info.param.kind); });

// Each kind's loss accumulator is single precision and rounded at every
// addition: after a first term of 2^24 (where one unit in the last place is
// 2), ten terms of about 0.93 are each rounded away. A sum kept in double and
// rounded once would end near 2^24 + 9.3, i.e. at 2^24 + 10.
TEST(Gradient, LossAccumulatorRoundsAtEveryAddition) {
  const FloatMatrix Y(2, 2, {0.0f, 0.0f, 6000.0f, 0.0f});
  std::vector<std::int32_t> flat = {0, 0};
  for (int r = 0; r < 10; ++r) flat.insert(flat.end(), {0, 1});
  const PairArray fp = pairs(flat);
  const float w = 33554432.0f;  // 2^25: the pair (0, 0) adds 2^24
  const FloatMatrix grad = tessel::tessel_grad(Y, PairArray(0, 2), PairArray(0, 2), fp, 0, 0, w);
  EXPECT_EQ(grad(2, 0), 16777216.0f);
}

// The gradient written pair by pair in row order, straight from its
// definition: single-precision differences and squares, double-precision d,
// terms and coefficients. The sums are kept in double and rounded once at the
// end; a running sum rounded to single precision at every addition drifts by
// more than 1e-6 of the largest entry on its own once a point has a few
// hundred pairs, so it cannot judge that tolerance.
FloatMatrix double_sum_grad(const FloatMatrix& Y, const PairArray& nb, const PairArray& mn, const PairArray& fp,
                            float wn, float wm, float wf) {
  const std::size_t n = Y.rows(), dims = Y.cols();
  std::vector<double> G(n * dims, 0.0);
  double losses[3] = {0, 0, 0};
  const PairArray* arrays[3] = {&nb, &mn, &fp};
  const double w[3] = {wn, wm, wf};
  std::vector<float> y(dims);
  for (int kind = 0; kind < 3; ++kind) {
    for (std::size_t r = 0; r < arrays[kind]->rows(); ++r) {
      const auto i = static_cast<std::size_t>((*arrays[kind])(r, 0));
      const auto j = static_cast<std::size_t>((*arrays[kind])(r, 1));
      double d = 1.0;
      for (std::size_t k = 0; k < dims; ++k) {
        y[k] = Y(i, k) - Y(j, k);
        d += static_cast<float>(y[k] * y[k]);
      }
      double term, c;
      if (kind == 0) {
        term = w[0] * d / (10 + d);
        c = w[0] * 20 / ((10 + d) * (10 + d));
      } else if (kind == 1) {
        term = w[1] * d / (10000 + d);
        c = w[1] * 20000 / ((10000 + d) * (10000 + d));
      } else {
        term = w[2] / (1 + d);
        c = -w[2] * 2 / ((1 + d) * (1 + d));
      }
      losses[kind] += term;
      for (std::size_t k = 0; k < dims; ++k) {
        G[i * dims + k] += c * y[k];
        G[j * dims + k] -= c * y[k];
      }
    }
  }
  FloatMatrix out(n, dims);
  for (std::size_t e = 0; e < n * dims; ++e) out.data()[e] = static_cast<float>(G[e]);
  (void)losses;
  return out;
}

// The public kernel's rule, written out plainly: neighbour, MN and further
// pairs in that order, each in row order; single-precision differences and
// squares, a double-precision d starting at 1, double-precision terms and
// coefficients; each kind's single-precision loss accumulator and every
// gradient entry rounded when stored; the loss the single-precision sum of the
// three accumulators.
FloatMatrix rule_grad(const FloatMatrix& Y, const PairArray& nb, const PairArray& mn, const PairArray& fp, float wn,
                      float wm, float wf) {
  const std::size_t n = Y.rows(), dims = Y.cols();
  FloatMatrix G(n + 1, dims);
  float acc[3] = {0, 0, 0};
  std::vector<float> y(dims);
  const PairArray* arrays[3] = {&nb, &mn, &fp};
  for (int kind = 0; kind < 3; ++kind) {
    for (std::size_t r = 0; r < arrays[kind]->rows(); ++r) {
      const auto i = static_cast<std::size_t>((*arrays[kind])(r, 0));
      const auto j = static_cast<std::size_t>((*arrays[kind])(r, 1));
      for (std::size_t k = 0; k < dims; ++k) y[k] = Y(i, k) - Y(j, k);
      double d = 1;
      for (std::size_t k = 0; k < dims; ++k) d += y[k] * y[k];
      double term, c;
      double sign = 1;
      if (kind == 0) {
        term = wn * d / (10 + d);
        c = wn * 20.0 / ((10 + d) * (10 + d));
      } else if (kind == 1) {
        term = wm * d / (10000 + d);
        c = wm * 20000.0 / ((10000 + d) * (10000 + d));
      } else {
        term = wf * 1.0 / (1 + d);
        c = wf * 2.0 / ((1 + d) * (1 + d));
        sign = -1;
      }
      acc[kind] = static_cast<float>(acc[kind] + term);
      for (std::size_t k = 0; k < dims; ++k) {
        if (sign > 0) {
          G(i, k) = static_cast<float>(G(i, k) + c * y[k]);
          G(j, k) = static_cast<float>(G(j, k) - c * y[k]);
        } else {
          G(i, k) = static_cast<float>(G(i, k) - c * y[k]);
          G(j, k) = static_cast<float>(G(j, k) + c * y[k]);
        }
      }
    }
  }
  G(n, 0) = acc[0] + acc[1] + acc[2];
  return G;
}

struct RuleCase {
  const char* name;
  std::size_t n, dims, n_nb, n_mn, n_fp;
  float wn, wm, wf;
  double scale;
};

class GradientRule : public testing::TestWithParam<RuleCase> {};

// tessel_grad equals the rule bit for bit, gradient and loss row. The cases
// give points a few hundred pairs each (so rounding at every addition and
// rounding once part ways, which the test confirms on the larger cases) and
// include pairs (i, i), duplicates, an empty MN array and a zero MN weight.
TEST_P(GradientRule, BitForBit) {
  const RuleCase& c = GetParam();
  const FloatMatrix Y = normal_matrix(c.n, c.dims, 5 + c.n, c.scale);
  PairArray nb = random_pairs(c.n_nb, c.n, 51), mn = random_pairs(c.n_mn, c.n, 52), fp = random_pairs(c.n_fp, c.n, 53);
  nb(1, 1) = nb(1, 0);
  nb(2, 0) = nb(3, 0);
  nb(2, 1) = nb(3, 1);
  const FloatMatrix got = tessel::tessel_grad(Y, nb, mn, fp, c.wn, c.wm, c.wf);
  const FloatMatrix want = rule_grad(Y, nb, mn, fp, c.wn, c.wm, c.wf);
  ASSERT_EQ(got.rows(), c.n + 1);
  ASSERT_EQ(got.cols(), c.dims);
  EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
  if (c.n_nb / c.n >= 50) {
    const FloatMatrix once = double_sum_grad(Y, nb, mn, fp, c.wn, c.wm, c.wf);
    EXPECT_NE(std::memcmp(got.data(), once.data(), once.size() * sizeof(float)), 0)
        << "the case does not tell the two roundings apart";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GradientRule,
    testing::Values(RuleCase{"start_2d", 40, 2, 4000, 2000, 8000, 2.0f, 1000.0f, 1.0f, 1e-4},
                    RuleCase{"spread_2d", 40, 2, 4000, 2000, 8000, 3.0f, 3.0f, 1.0f, 20.0},
                    RuleCase{"no_MN_pairs", 30, 2, 3000, 0, 6000, 1.0f, 0.0f, 1.0f, 5.0},
                    RuleCase{"zero_MN_weight", 30, 3, 3000, 1500, 6000, 1.0f, 0.0f, 1.0f, 5.0},
                    RuleCase{"one_column", 20, 1, 2000, 1000, 4000, 2.0f, 12.9f, 1.0f, 3.0},
                    RuleCase{"few_pairs_five_columns", 12, 5, 20, 10, 40, 2.0f, 501.5f, 1.0f, 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

// The same fields as a rule case: layout size and scale, pair counts, weights.
using AgreementCase = RuleCase;

class GatherAgreement : public testing::TestWithParam<AgreementCase> {};

// The run loop's gather kernel: every entry agrees with the pair-by-pair
// definition summed in double to within 1e-6 of the largest entry. The pairs are drawn with replacement, so
// there are duplicate pairs and pairs (i, i); the layouts span the scales of a
// run, from the 1e-4 start to spread-out clusters.
TEST_P(GatherAgreement, WithTheDoubleSumDefinition) {
  const AgreementCase& c = GetParam();
  const FloatMatrix Y = normal_matrix(c.n, c.dims, 17 + c.n, c.scale);
  PairArray nb = random_pairs(c.n_nb, c.n, 31), mn = random_pairs(c.n_mn, c.n, 32), fp = random_pairs(c.n_fp, c.n, 33);
  if (c.n_nb > 3) nb(1, 1) = nb(1, 0);  // at least one pair (i, i)
  if (c.n_nb > 3) {
    nb(2, 0) = nb(3, 0);  // and one duplicate
    nb(2, 1) = nb(3, 1);
  }
  const FloatMatrix fast = tessel::detail::gather_gradient(Y, nb, mn, fp, {c.wn, c.wm, c.wf});
  const FloatMatrix ref = double_sum_grad(Y, nb, mn, fp, c.wn, c.wm, c.wf);
  ASSERT_EQ(fast.rows(), c.n);
  ASSERT_EQ(fast.cols(), c.dims);
  float largest = 0;
  for (std::size_t e = 0; e < c.n * c.dims; ++e) largest = std::max(largest, std::abs(ref.data()[e]));
  ASSERT_GT(largest, 0.0f);
  for (std::size_t e = 0; e < c.n * c.dims; ++e)
    EXPECT_LE(std::abs(fast.data()[e] - ref.data()[e]), 1e-6 * largest) << "entry " << e;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GatherAgreement,
    testing::Values(AgreementCase{"start_2d", 3000, 2, 30000, 15000, 60000, 2.0f, 1000.0f, 1.0f, 1e-4},
                    AgreementCase{"spread_2d", 3000, 2, 30000, 15000, 60000, 3.0f, 3.0f, 1.0f, 20.0},
                    AgreementCase{"no_MN_pairs_2d", 2500, 2, 25000, 0, 50000, 1.0f, 0.0f, 1.0f, 5.0},
                    AgreementCase{"few_points_many_pairs", 7, 2, 400, 200, 800, 2.0f, 501.5f, 1.0f, 1.0},
                    AgreementCase{"one_column", 2000, 1, 20000, 10000, 40000, 2.0f, 12.9f, 1.0f, 3.0},
                    AgreementCase{"three_columns", 2000, 3, 20000, 10000, 40000, 1.0f, 0.0f, 1.0f, 3.0}),
    [](const auto& info) { return std::string(info.param.name); });

// The gather kernel gives the same bits whatever the number of threads: the
// layout has several blocks of points, so two and three threads split it
// differently.
TEST(Gather, SameBitsWithOneTwoAndThreeThreads) {
  for (std::size_t dims : {2u, 3u}) {
    const FloatMatrix Y = normal_matrix(9000, dims, 41, 2.0);
    const PairArray nb = random_pairs(90000, 9000, 42), mn = random_pairs(45000, 9000, 43),
                    fp = random_pairs(180000, 9000, 44);
    std::vector<FloatMatrix> grads;
    for (int threads : {1, 2, 3}) {
      test_support::ThreadCount guard(threads);
      grads.push_back(tessel::detail::gather_gradient(Y, nb, mn, fp, {2.0f, 871.3f, 1.0f}));
    }
    EXPECT_EQ(grads[0], grads[1]) << dims << " columns";
    EXPECT_EQ(grads[0], grads[2]) << dims << " columns";
  }
}

// MN pairs with weight 0 are visited but change nothing: same bits as no MN pairs.
TEST(Gradient, ZeroMNWeightEqualsNoMNPairs) {
  const FloatMatrix Y = normal_matrix(50, 2, 9, 1.0);
  const PairArray nb = random_pairs(100, 50, 1), mn = random_pairs(50, 50, 2), fp = random_pairs(200, 50, 3);
  EXPECT_EQ(tessel::tessel_grad(Y, nb, mn, fp, 1, 0, 1), tessel::tessel_grad(Y, nb, PairArray(0, 2), fp, 1, 0, 1));
}

// The gather kernel's 2-D fast path gives exactly the bits of the general one.
TEST(Gather, TwoDimensionalFastPathIsBitIdentical) {
  const FloatMatrix Y = normal_matrix(500, 2, 21, 3.0);
  const PairArray nb = random_pairs(5000, 500, 4), mn = random_pairs(2500, 500, 5), fp = random_pairs(10000, 500, 6);
  const FloatMatrix fast = tessel::detail::gather_gradient(Y, nb, mn, fp, {2.0f, 871.3f, 1.0f});
  tessel::detail::Tuning how;
  how.prefetch = 16;
  how.two_d = false;
  const tessel::detail::ScopedTuning scoped(how);
  const FloatMatrix generic = tessel::detail::gather_gradient(Y, nb, mn, fp, {2.0f, 871.3f, 1.0f});
  ASSERT_EQ(fast.size(), generic.size());
  EXPECT_EQ(std::memcmp(fast.data(), generic.data(), fast.size() * sizeof(float)), 0);
}

// A coordinate gone infinite or NaN makes NaN exactly the entries that the
// double-sum definition makes non-finite, and leaves every other entry as it
// would be: the same bits in each kernel (four-wide, which then checks every
// term, one pair at a time, any width) and with or without bands. A huge but
// finite coordinate (its square overflows) is no such case.
TEST(Gather, ATermOutOfRangeMarksOnlyItsPointsEntries) {
  FloatMatrix Y = normal_matrix(600, 2, 25, 3.0);
  Y(3, 0) = std::numeric_limits<float>::infinity();
  Y(7, 1) = std::numeric_limits<float>::quiet_NaN();
  Y(11, 0) = 1e30f;
  const PairArray nb = random_pairs(3000, 600, 10), mn = random_pairs(1500, 600, 11), fp = random_pairs(6000, 600, 12);
  const tessel::detail::PairWeights w{2.0f, 871.3f, 1.0f};
  const FloatMatrix ref = double_sum_grad(Y, nb, mn, fp, w.w_neighbors, w.w_MN, w.w_FP);
  const FloatMatrix four_wide = tessel::detail::gather_gradient(Y, nb, mn, fp, w);
  std::size_t marked = 0;
  float largest = 0;
  for (std::size_t e = 0; e < ref.size(); ++e) {
    if (std::isfinite(ref.data()[e])) largest = std::max(largest, std::abs(ref.data()[e]));
  }
  for (std::size_t e = 0; e < ref.size(); ++e) {
    const float want = ref.data()[e], got = four_wide.data()[e];
    if (!std::isfinite(want)) {
      EXPECT_TRUE(std::isnan(got)) << "entry " << e;
      ++marked;
    } else {
      EXPECT_LE(std::abs(got - want), 1e-6 * largest) << "entry " << e;
    }
  }
  EXPECT_GT(marked, 0u);
  EXPECT_LT(marked, ref.size() / 4);
  const auto same = [&](const FloatMatrix& other, const char* what) {
    ASSERT_EQ(other.size(), four_wide.size());
    for (std::size_t e = 0; e < other.size(); ++e) {
      const float a = four_wide.data()[e], b = other.data()[e];
      EXPECT_TRUE(std::isnan(a) ? std::isnan(b) : std::memcmp(&a, &b, sizeof a) == 0) << what << ", entry " << e;
    }
  };
  same(tessel::detail::gather_gradient(Y, nb, mn, fp, w, 97), "bands of 97 rows");
  for (const bool two_d : {true, false}) {
    tessel::detail::Tuning how;
    how.simd = false;
    how.two_d = two_d;
    const tessel::detail::ScopedTuning scoped(how);
    same(tessel::detail::gather_gradient(Y, nb, mn, fp, w), two_d ? "one pair at a time" : "any width");
    same(tessel::detail::gather_gradient(Y, nb, mn, fp, w, 97), two_d ? "one pair at a time, bands" : "any width, bands");
  }
}

// A kind of weight zero is left out of the gather: the bits are those of the
// same pairs without that kind's array, for each kind and for two kinds at
// once, in each of the three kernels (2-D four-wide, 2-D one pair at a time,
// any width). A point's list holds its kinds one after the other, so leaving
// out a middle kind splits it; further entries in bands are left out alike.
TEST(Gather, KindOfWeightZeroGivesTheBitsOfNoSuchPairs) {
  const FloatMatrix Y = normal_matrix(700, 2, 23, 3.0);
  const PairArray kinds[3] = {random_pairs(7000, 700, 7), random_pairs(3500, 700, 8), random_pairs(14000, 700, 9)};
  const PairArray none(0, 2);
  const float weight[3] = {2.0f, 871.3f, 1.0f};
  for (int zero : {0b001, 0b010, 0b100, 0b011, 0b101, 0b110}) {
    float w[3];
    const PairArray* without[3];
    for (int k = 0; k < 3; ++k) {
      const bool left_out = (zero >> k) & 1;
      w[k] = left_out ? 0.0f : weight[k];
      without[k] = left_out ? &none : &kinds[k];
    }
    for (const auto& kernel : kernels()) {
      const tessel::detail::ScopedTuning scoped(kernel);
      for (std::size_t band : {0u, 97u}) {
        const FloatMatrix got =
            tessel::detail::gather_gradient(Y, kinds[0], kinds[1], kinds[2], {w[0], w[1], w[2]}, band);
        const FloatMatrix want =
            tessel::detail::gather_gradient(Y, *without[0], *without[1], *without[2], {w[0], w[1], w[2]}, band);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
            << "weights " << w[0] << ", " << w[1] << ", " << w[2] << ", kernel " << kernel.two_d << kernel.simd
            << ", band " << band;
      }
    }
  }
}

// Further entries band by band: each band's partners are a range of rows,
// and a point takes its further terms band after band. Bands of a few rows,
// of a hundred and of all rows but one, in one to three columns, a
// point with more than 255 entries in one band (a hub that 300 further pairs
// join to the first rows), and pairs (i, i): every entry still agrees with the
// double-sum definition, and the three kernels on one to three threads give
// the same bits.
TEST(Gather, FurtherPairsBandByBand) {
  constexpr std::size_t n = 2100;
  for (std::size_t dims : {1u, 2u, 3u}) {
    const FloatMatrix Y = normal_matrix(n, dims, 50 + dims, 3.0);
    const PairArray nb = random_pairs(8400, n, 51), mn = random_pairs(4200, n, 52);
    PairArray fp(16800 + 300, 2);
    const PairArray drawn = random_pairs(16800, n, 53);
    std::copy_n(drawn.data(), drawn.size(), fp.data());
    for (std::size_t r = 0; r < 300; ++r) {
      fp(16800 + r, r % 2) = 1500;  // the hub, written either way round
      fp(16800 + r, 1 - r % 2) = static_cast<std::int32_t>(r % 6);
    }
    fp(5, 1) = fp(5, 0);
    const FloatMatrix ref = double_sum_grad(Y, nb, mn, fp, 2.0f, 871.3f, 1.0f);
    float largest = 0;
    for (const float g : ref.values()) largest = std::max(largest, std::abs(g));
    for (std::size_t band : {7u, 100u, 2099u}) {
      std::vector<FloatMatrix> got;
      for (const auto& kernel : kernels()) {
        const tessel::detail::ScopedTuning scoped(kernel);
        for (int threads : {1, 2, 3}) {
          test_support::ThreadCount guard(threads);
          got.push_back(tessel::detail::gather_gradient(Y, nb, mn, fp, {2.0f, 871.3f, 1.0f}, band));
        }
      }
      for (std::size_t k = 1; k < got.size(); ++k) EXPECT_EQ(got[k], got[0]) << dims << " columns, band " << band << ", run " << k;
      for (std::size_t e = 0; e < ref.size(); ++e)
        ASSERT_LE(std::abs(got[0].data()[e] - ref.data()[e]), 1e-6 * largest) << dims << " columns, band " << band << ", entry " << e;
    }
  }
}

// Banding moves each point's MN and further entries out of its list into the
// bands: its list keeps its neighbour entries as they were, and each kind's
// bands hold exactly its entries of that kind, band by band, in the lists'
// order within each band; the moving points of a plan with fixed rows among
// the partners too.
TEST(Gather, BandsHoldEachPointsMNAndFurtherEntriesInBandOrder) {
  constexpr std::size_t n = 1300, fixed = 200, band = 128;
  const PairArray nb = random_pairs(5000, n, 61), mn = random_pairs(2500, n, 62), fp = random_pairs(12000, n, 63);
  std::vector<std::int32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::int32_t>((i * 7) % n);  // 7 and n coprime
  const auto plain = tessel::detail::make_pair_plan(n, nb, mn, fp, order, fixed);
  const auto banded = tessel::detail::make_pair_plan(n, nb, mn, fp, order, fixed, band);
  ASSERT_EQ(banded.bands.size(), (n + band - 1) / band);
  ASSERT_EQ(banded.mn_bands.size(), banded.bands.size());
  ASSERT_TRUE(plain.bands.empty() && plain.mn_bands.empty());
  const std::vector<tessel::detail::PairPlan::Band>* kinds[2] = {&banded.mn_bands, &banded.bands};
  std::vector<std::int64_t> next[2] = {std::vector<std::int64_t>(banded.bands.size(), 0),
                                       std::vector<std::int64_t>(banded.bands.size(), 0)};
  for (std::size_t q = 0; q < plain.moving; ++q) {
    const std::int32_t* list = plain.partner.data() + plain.offsets[q];
    const std::int64_t mn_at = plain.kind_start[2 * q], fp_at = plain.kind_start[2 * q + 1];
    const std::int64_t length = plain.offsets[q + 1] - plain.offsets[q];
    ASSERT_EQ(banded.offsets[q + 1] - banded.offsets[q], mn_at) << "point " << q;
    ASSERT_EQ(banded.kind_start[2 * q], mn_at);
    ASSERT_EQ(banded.kind_start[2 * q + 1], mn_at);
    EXPECT_TRUE(std::equal(list, list + mn_at, banded.partner.data() + banded.offsets[q])) << "point " << q;
    const std::int64_t bounds[3] = {mn_at, fp_at, length};
    for (int kind = 0; kind < 2; ++kind) {
      std::vector<std::int32_t> want(list + bounds[kind], list + bounds[kind + 1]), got;
      std::stable_sort(want.begin(), want.end(), [](std::int32_t a, std::int32_t b) { return a / 128 < b / 128; });
      for (std::size_t k = 0; k < kinds[kind]->size(); ++k) {
        const auto& b = (*kinds[kind])[k];
        if (q % tessel::detail::PairPlan::block_points == 0) {
          ASSERT_EQ(next[kind][k], b.block_start[q / tessel::detail::PairPlan::block_points])
              << "kind " << kind << ", band " << k << ", point " << q;
        }
        const std::uint32_t c = b.count(q);
        got.insert(got.end(), b.partner.data() + next[kind][k], b.partner.data() + next[kind][k] + c);
        next[kind][k] += c;
      }
      EXPECT_EQ(got, want) << "kind " << kind << ", point " << q;
    }
  }
}

// Each point's list holds its neighbour, MN and further partners, each kind in
// its pair array's row order, whichever thread placed which rows: arrays long
// enough to be split between threads, with a renumbering, fixed rows and pairs
// (i, i), built on one to three threads against lists made by hand.
TEST(Gather, ListsHoldEachKindInRowOrderOnAnyThreadCount) {
  constexpr std::size_t n = 3000, fixed = 300;
  const PairArray kinds[3] = {random_pairs(40000, n, 71), random_pairs(9000, n, 72), random_pairs(70000, n, 73)};
  std::vector<std::int32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::int32_t>((i * 11) % n);  // 11 and n coprime
  for (int threads : {1, 2, 3}) {
    test_support::ThreadCount guard(threads);
    const auto plan = tessel::detail::make_pair_plan(n, kinds[0], kinds[1], kinds[2], order, fixed);
    ASSERT_EQ(plan.moving, n - fixed);
    std::vector<std::vector<std::int32_t>> want(plan.moving);
    std::vector<std::array<std::size_t, 2>> starts(plan.moving);
    for (std::size_t kind = 0; kind < 3; ++kind) {
      if (kind > 0) {
        for (std::size_t q = 0; q < plan.moving; ++q) starts[q][kind - 1] = want[q].size();
      }
      for (std::size_t r = 0; r < kinds[kind].rows(); ++r) {
        const std::size_t i = plan.plan_index(static_cast<std::size_t>(kinds[kind](r, 0)));
        const std::size_t j = plan.plan_index(static_cast<std::size_t>(kinds[kind](r, 1)));
        if (i < plan.moving) want[i].push_back(static_cast<std::int32_t>(j));
        if (j < plan.moving) want[j].push_back(static_cast<std::int32_t>(i));
      }
    }
    for (std::size_t q = 0; q < plan.moving; ++q) {
      const std::vector<std::int32_t> got(plan.partner.data() + plan.offsets[q], plan.partner.data() + plan.offsets[q + 1]);
      ASSERT_EQ(got, want[q]) << threads << " threads, point " << q;
      ASSERT_EQ(plan.kind_start[2 * q], starts[q][0]) << threads << " threads, point " << q;
      ASSERT_EQ(plan.kind_start[2 * q + 1], starts[q][1]) << threads << " threads, point " << q;
    }
  }
}

// The loop's numbering follows a Hilbert curve through the first two
// coordinates ((0, 0), (0, 1), (1, 1), (1, 0) for the four corners), or the
// first alone; rows at one place keep their row order, and rows with a
// non-finite coordinate come last, in row order.
TEST(Gather, LocalityOrderAlongTheCurveTiesInRowOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const FloatMatrix two(8, 2, {1, 0, 0, 0, nan, 0, 1, 1, 0, 0, 0, 1, inf, 1, 1, 0});
  EXPECT_EQ(tessel::detail::locality_order(two), (std::vector<std::int32_t>{1, 4, 5, 3, 0, 7, 2, 6}));
  const FloatMatrix one(5, 1, {3, 1, 2, 1, nan});
  EXPECT_EQ(tessel::detail::locality_order(one), (std::vector<std::int32_t>{1, 3, 2, 0, 4}));
}

struct BadPairsCase {
  const char* name;
  PairArray bad;
  std::vector<const char*> fragments;
};

class GradientRefuses : public testing::TestWithParam<BadPairsCase> {};

// Pairs that would read or write outside the layout are refused, naming the
// array, the row and the value.
TEST_P(GradientRefuses, PairsOutsideTheLayout) {
  const BadPairsCase& c = GetParam();
  const FloatMatrix Y = normal_matrix(4, 2, 1, 1.0);
  try {
    tessel::tessel_grad(Y, pairs({0, 1}), c.bad, pairs({2, 3}), 1, 1, 1);
    FAIL() << "accepted " << c.name;
  } catch (const std::invalid_argument& e) {
    for (const char* f : c.fragments) EXPECT_THAT(e.what(), testing::HasSubstr(f));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GradientRefuses,
    testing::Values(BadPairsCase{"index_n", pairs({0, 1, 2, 4}), {"pair_MN", "row 1", "4", "[0, 4)"}},
                    BadPairsCase{"negative", pairs({-3, 1}), {"pair_MN", "row 0", "-3"}},
                    BadPairsCase{"three_columns", PairArray(2, 3), {"pair_MN", "2 columns", "2 x 3"}},
                    // past the first few thousand indices, the last one bad
                    BadPairsCase{"far_row",
                                 [] {
                                   PairArray p(3000, 2);
                                   p(2999, 1) = 4;
                                   return p;
                                 }(),
                                 {"pair_MN", "row 2999", "names point 4"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Gradient, LayoutWithoutColumnsIsRefused) {
  EXPECT_THROW(tessel::tessel_grad(FloatMatrix(3, 0), PairArray(0, 2), PairArray(0, 2), PairArray(0, 2), 1, 1, 1),
               std::invalid_argument);
}

}  // namespace
