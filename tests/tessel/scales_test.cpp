#include <tessel/cytometry.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace {

namespace cy = tessel::cytometry;
using cy::LogicleParams;
constexpr double eps = std::numeric_limits<double>::epsilon();

// An independent long-double reference of the logicle straight from its
// published definition: d by bisection, the biexponential
// B(y) = a e^(by) - c e^(-dy) - f in its original form, y by bisection, and the
// negative half by the symmetry about data value 0.
struct ReferenceLogicle {
  long double b, d, a, c, f, x1;
  explicit ReferenceLogicle(const LogicleParams& p) {
    const long double M = p.M, A = p.A, W = p.W, T = p.T;
    const long double w = W / (M + A), x2 = A / (M + A);
    x1 = x2 + w;
    const long double x0 = x2 + 2 * w;
    b = (M + A) * std::log(10.0L);
    long double lo = 0, hi = b;  // 2 (ln d - ln b) + w (b + d) rises with d, is >= 0 at d = b
    for (int i = 0; i < 200 && w > 0; ++i) {
      const long double mid = (lo + hi) / 2;
      (2 * (std::log(mid) - std::log(b)) + w * (b + mid) > 0 ? hi : lo) = mid;
    }
    d = w > 0 ? (lo + hi) / 2 : b;
    const long double ca = std::exp(x0 * (b + d));
    const long double fa = std::exp(b * x1) - ca * std::exp(-d * x1);
    a = T / (std::exp(b) - fa - ca * std::exp(-d));
    c = ca * a;
    f = fa * a;
  }
  long double B(long double y) const { return a * std::exp(b * y) - c * std::exp(-d * y) - f; }
  long double inverse(long double y) const { return y >= x1 ? B(y) : -B(2 * x1 - y); }
  long double scale(long double x) const {
    if (x < 0) return 2 * x1 - scale(-x);
    long double lo = x1, hi = x1 + 1;
    while (B(hi) < x) hi = x1 + 2 * (hi - x1);
    for (int i = 0; i < 200; ++i) {
      const long double mid = (lo + hi) / 2;
      (B(mid) < x ? lo : hi) = mid;
    }
    return (lo + hi) / 2;
  }
};

const std::vector<LogicleParams> kLogicleParams = {
    {262144, 0.5, 4.5, 0}, {262144, 0, 4.5, 0},  {262144, 2.25, 4.5, 0}, {10000, 1, 4, 1},
    {262144, 1, 4.5, -1},  {1024, 0.2, 3, 0.5}, {1e6, 0.8, 5.5, 0},
};

std::vector<double> data_values(double T) {
  std::vector<double> xs = {0, 1e-300, 1e-12, 1e-6, 1e-3, 0.5, 1, 3, 10, 77.7, 300, 1000, 4567, 1e4, 3e4};
  for (const double fraction : {0.1, 0.5, 0.999, 1.0, 1.5, 10.0}) xs.push_back(fraction * T);
  const std::size_t positives = xs.size();
  for (std::size_t i = 1; i < positives; ++i) xs.push_back(-xs[i]);
  return xs;
}

TEST(Logicle, MatchesHighPrecisionReferenceToFullDoublePrecision) {
  for (const auto& p : kLogicleParams) {
    const ReferenceLogicle ref(p);
    for (const double x : data_values(p.T)) {
      const double y = cy::logicle(x, p);
      const auto expected = static_cast<double>(ref.scale(x));
      EXPECT_NEAR(y, expected, 2 * eps * std::max(1.0, std::abs(expected)))
          << "x = " << x << " T=" << p.T << " W=" << p.W << " M=" << p.M << " A=" << p.A;
    }
  }
}

TEST(Logicle, InverseIsTheClosedFormAndRoundTripsOverTheWholeScale) {
  for (const auto& p : kLogicleParams) {
    const ReferenceLogicle ref(p);
    const double bottom = cy::logicle(-p.T, p);
    for (int k = 0; k <= 400; ++k) {
      // from the far negative end through data value 0 to beyond the top of scale
      const double y = bottom + (1.2 - bottom) * k / 400.0;
      const double x = cy::logicle_inverse(y, p);
      const auto expected = static_cast<double>(ref.inverse(y));
      EXPECT_NEAR(x, expected, 8 * eps * std::max(std::abs(expected), 1e-3 * p.T)) << "y = " << y;
      EXPECT_NEAR(cy::logicle(x, p), y, 4 * eps) << "y = " << y;
    }
    EXPECT_NEAR(cy::logicle(p.T, p), 1.0, 2 * eps);
    EXPECT_NEAR(cy::logicle(0.0, p), (p.W + p.A) / (p.M + p.A), 2 * eps);
    EXPECT_EQ(cy::logicle_inverse(cy::logicle(0.0, p), p), 0.0);
  }
}

TEST(Logicle, IsOddAboutZeroAndIncreasing) {
  const LogicleParams p{262144, 0.7, 4.5, 0.3};
  const double x1 = cy::logicle(0.0, p);
  double previous = -std::numeric_limits<double>::infinity();
  for (double x = -5e5; x <= 5e5; x += 997.3) {
    const double y = cy::logicle(x, p);
    EXPECT_GT(y, previous);
    EXPECT_NEAR(cy::logicle(-x, p), 2 * x1 - y, 4 * eps);
    previous = y;
  }
}

TEST(Logicle, WidthZeroIsTheInverseHyperbolicSine) {
  for (const auto& p : std::vector<LogicleParams>{{262144, 0, 4.5, 0}, {10000, 0, 4, 2}}) {
    for (const double x : data_values(p.T)) {
      EXPECT_NEAR(cy::logicle(x, p), cy::fasinh(x, p.T, p.M, p.A), 4 * eps) << x;
    }
  }
}

TEST(Logicle, BatchFormEqualsScalarFormBitForBit) {
  const LogicleParams p{262144, 0.9, 4.5, 0};
  std::vector<float> x;
  for (int i = -20000; i <= 20000; ++i) x.push_back(static_cast<float>(i) * 13.7f);
  x.push_back(std::numeric_limits<float>::quiet_NaN());
  x.push_back(std::numeric_limits<float>::infinity());
  std::vector<float> y(x.size()), back(x.size());
  cy::logicle(x, y, p);
  cy::logicle_inverse(y, back, p);
  for (std::size_t i = 0; i + 2 < x.size(); ++i) {
    ASSERT_EQ(y[i], static_cast<float>(cy::logicle(x[i], p))) << x[i];
    ASSERT_EQ(back[i], static_cast<float>(cy::logicle_inverse(y[i], p)));
  }
  EXPECT_TRUE(std::isnan(y[x.size() - 2]));
  EXPECT_EQ(y.back(), std::numeric_limits<float>::infinity());
}

// Hyperlog's defining curve in its original form, in long double.
long double reference_hyperlog_inverse(long double y, double T, double W, double M, double A) {
  const long double w = W / (M + A), x2 = A / (M + A), x1 = x2 + w, x0 = x2 + 2 * w;
  const long double b = (M + A) * std::log(10.0L), e0 = std::exp(b * x0), ca = e0 / w;
  const long double fa = std::exp(b * x1) + ca * x1, a = T / (std::exp(b) + ca - fa), c = ca * a, f = fa * a;
  const auto EH = [&](long double v) { return a * std::exp(b * v) + c * v - f; };
  return y >= x1 ? EH(y) : -EH(2 * x1 - y);
}

TEST(Hyperlog, InverseMatchesItsDefinitionAndRoundTrips) {
  for (const auto& p : std::vector<LogicleParams>{{262144, 0.5, 4.5, 0}, {10000, 2, 4, 0}, {262144, 1, 4.5, -0.5}}) {
    for (int k = 0; k <= 200; ++k) {
      const double y = -0.3 + 1.5 * k / 200.0;
      const double x = cy::hyperlog_inverse(y, p.T, p.W, p.M, p.A);
      const auto expected = static_cast<double>(reference_hyperlog_inverse(y, p.T, p.W, p.M, p.A));
      EXPECT_NEAR(x, expected, 8 * eps * std::max(std::abs(expected), 1e-3 * p.T)) << y;
      EXPECT_NEAR(cy::hyperlog(x, p.T, p.W, p.M, p.A), y, 4 * eps) << y;
    }
    EXPECT_NEAR(cy::hyperlog(p.T, p.T, p.W, p.M, p.A), 1.0, 2 * eps);
  }
}

TEST(Scales, ClosedFormsAtKnownPoints) {
  const double ln10 = std::numbers::ln10;
  EXPECT_DOUBLE_EQ(cy::flin(250, 1000, 0), 0.25);
  EXPECT_DOUBLE_EQ(cy::flin(-100, 1000, 100), 0.0);
  EXPECT_DOUBLE_EQ(cy::flog(1000, 1000, 3), 1.0);
  EXPECT_DOUBLE_EQ(cy::flog(1, 1000, 3), 0.0);
  EXPECT_TRUE(std::isnan(cy::flog(-1, 1000, 3)));
  EXPECT_DOUBLE_EQ(cy::fasinh(1000, 1000, 4, 0), 1.0);
  EXPECT_DOUBLE_EQ(cy::fasinh(0, 1000, 4, 1), ln10 / (5 * ln10));
  EXPECT_DOUBLE_EQ(cy::fratio(10, 6, 2, 2, 2), 4.0);
  EXPECT_DOUBLE_EQ(cy::arcsinh(5 * std::sinh(1.5), 5), 1.5);
  EXPECT_DOUBLE_EQ(cy::arcsinh_inverse(cy::arcsinh(123.0, 150), 150), 123.0);
}

TEST(Scales, ParametersOutsideTheStandardRangesAreRefusedByName) {
  struct Case {
    std::function<void()> call;
    std::string name;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {[] { cy::flin(1, 0, 0); }, "T"},
      {[] { cy::flin(1, 10, 11); }, "A"},
      {[] { cy::flin(1, 10, -1); }, "A"},
      {[] { cy::flog(1, 10, 0); }, "M"},
      {[&] { cy::flog(1, nan, 1); }, "T"},
      {[] { cy::fasinh(1, 10, 4, 5); }, "A"},
      {[] { cy::logicle(1, 262144, 2.3, 4.5, 0); }, "W"},
      {[] { cy::logicle(1, 262144, -0.1, 4.5, 0); }, "W"},
      {[] { cy::logicle(1, 262144, 0.5, 4.5, -0.6); }, "A"},
      {[] { cy::logicle(1, 262144, 1, 4.5, 2.6); }, "A"},
      {[] { cy::logicle(1, -5, 0.5, 4.5, 0); }, "T"},
      {[] { cy::logicle_inverse(0.5, 262144, 0.5, 0, 0); }, "M"},
      {[] { cy::hyperlog(1, 262144, 0, 4.5, 0); }, "W"},
      {[&] { cy::fratio(1, 2, nan, 0, 0); }, "A"},
      {[] { cy::arcsinh(1, 0); }, "cofactor"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    try {
      cases[i].call();
      ADD_FAILURE() << "case " << i << " was accepted";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(cases[i].name + " ="), std::string::npos) << "case " << i << ": " << what;
    }
  }
}

}  // namespace
