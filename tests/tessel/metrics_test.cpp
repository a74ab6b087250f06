#include <tessel/tessel.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using Vec = std::vector<float>;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(DistanceToOption, MapsTheFourNamesAndRefusesEveryOtherWithTheExactMessage) {
  EXPECT_EQ(tessel::distance_to_option(), 0);
  EXPECT_EQ(tessel::distance_to_option("euclidean"), 0);
  EXPECT_EQ(tessel::distance_to_option("manhattan"), 1);
  EXPECT_EQ(tessel::distance_to_option("angular"), 2);
  EXPECT_EQ(tessel::distance_to_option("hamming"), 3);
  for (const std::string bad : {"", "Euclidean", "cosine", "hamming ", "dot"}) {
    try {
      tessel::distance_to_option(bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const tessel::not_supported& e) {
      EXPECT_STREQ(e.what(), "Distance other than euclidean, manhattan,angular or hamming is not supported");
    }
  }
}

TEST(CalculateDist, DispatchesOnTheCodeAndRefusesOtherCodes) {
  const Vec a{1.0f, -2.0f, 0.5f}, b{0.0f, 3.0f, 0.5f};
  EXPECT_EQ(tessel::calculate_dist(a, b, 0), tessel::euclid_dist(a, b));
  EXPECT_EQ(tessel::calculate_dist(a, b, 1), tessel::manhattan_dist(a, b));
  EXPECT_EQ(tessel::calculate_dist(a, b, 2), tessel::angular_dist(a, b));
  EXPECT_EQ(tessel::calculate_dist(a, b, 3), tessel::hamming_dist(a, b));
  EXPECT_EQ(tessel::calculate_dist(a, b, 1), 6.0f);
  for (int bad : {-1, 4, 100}) EXPECT_THROW(tessel::calculate_dist(a, b, bad), std::invalid_argument) << bad;
}

struct KernelCase {
  const char* what;
  int code;
  Vec x1, x2;
  float expected;  // compared exactly; NaN expected means NaN
};

class KernelValues : public testing::TestWithParam<KernelCase> {};

TEST_P(KernelValues, GiveTheExactValue) {
  const KernelCase& c = GetParam();
  const float got = tessel::calculate_dist(c.x1, c.x2, c.code);
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(got)) << got;
  } else {
    EXPECT_EQ(got, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EdgeValues, KernelValues,
    testing::Values(
        KernelCase{"euclid 3-4-5", 0, {0, 0}, {3, 4}, 5.0f},
        KernelCase{"euclid runs over the first vector's length", 0, {3}, {0, 100}, 3.0f},
        KernelCase{"manhattan", 1, {1, -2, 3}, {0, 0, 0}, 6.0f},
        KernelCase{"angular opposite", 2, {3, 4}, {-3, -4}, 2.0f},
        KernelCase{"angular opposite, other lengths", 2, {1, 0, 0}, {-2, 0, 0}, 2.0f},
        KernelCase{"angular orthogonal", 2, {0, 2}, {5, 0}, static_cast<float>(std::sqrt(2.0))},
        KernelCase{"angular zero vector to a vector", 2, {0, 0}, {1, 2}, static_cast<float>(std::sqrt(2.0))},
        KernelCase{"angular vector to a zero vector", 2, {1, 2}, {0, 0}, static_cast<float>(std::sqrt(2.0))},
        KernelCase{"angular zero vector to a zero vector", 2, {0, 0, 0}, {0, 0, 0}, static_cast<float>(std::sqrt(2.0))},
        KernelCase{"angular (3,4) and itself", 2, {3, 4}, {3, 4}, 0.0f},
        KernelCase{"angular NaN stays NaN", 2, {kNaN, 1}, {1, 1}, kNaN},
        KernelCase{"hamming three differences", 3, {1, 2, 3, 4, 5}, {1, 0, 3, 0, 0}, 3.0f},
        KernelCase{"hamming +0 equals -0", 3, {0.0f, 1}, {-0.0f, 1}, 0.0f},
        KernelCase{"hamming NaN differs from itself", 3, {kNaN, 1}, {kNaN, 1}, 1.0f},
        KernelCase{"hamming identical rows", 3, {1, 0, 1}, {1, 0, 1}, 0.0f}),
    [](const testing::TestParamInfo<KernelCase>& info) {
      std::string name = info.param.what;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// A row and its own copy: the lengths are rounded to single precision while
// the dot product is not, so the value under the root comes out slightly
// negative for many rows. Those must give 0, never NaN.
TEST(AngularDist, ARowAndItselfIsZeroNeverNaN) {
  tessel::Rng rng(11);
  int negative_under_root = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    Vec x(7);
    for (float& v : x) v = static_cast<float>(rng.normal());
    const double a = tessel::l2_norm(x);
    double s = 0.0;
    for (float v : x) s += static_cast<double>(v * v);
    const bool negative = 2.0 - 2.0 * s / a / a < 0.0;
    negative_under_root += negative;
    const float d = tessel::angular_dist(x, x);
    ASSERT_FALSE(std::isnan(d)) << "trial " << trial;
    ASSERT_GE(d, 0.0f);
    ASSERT_LT(d, 5e-4f);
    if (negative) {
      ASSERT_EQ(d, 0.0f) << "trial " << trial;
    }
  }
  EXPECT_GT(negative_under_root, 100);  // the clamp really was exercised
}

// 10^8 plus sixteen ones: a single-precision running sum never moves off 10^8
// (its spacing there is 8), the double sum does, and the final rounding keeps it.
TEST(KernelPrecision, TermsAreSummedInDoublePrecision) {
  Vec big(17, 1.0f), zero(17, 0.0f);
  big[0] = 1e8f;
  EXPECT_EQ(tessel::manhattan_dist(big, zero), 100000016.0f);
  float float_sum = 0.0f;
  for (float v : big) float_sum += v;
  EXPECT_EQ(float_sum, 1e8f);  // what a float sum would have given

  Vec root(17, 1.0f);
  root[0] = 1e4f;
  const float expected = static_cast<float>(std::sqrt(100000016.0));
  EXPECT_NE(expected, 1e4f);
  EXPECT_EQ(tessel::euclid_dist(root, zero), expected);
  EXPECT_EQ(tessel::l2_norm(root), expected);
}

}  // namespace
