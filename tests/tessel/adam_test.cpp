#include <tessel/tessel.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support.hpp"

namespace {

using tessel::FloatMatrix;

// At the first step a coordinate moves by lr * |g| / (|g| + 3.16e-6) against
// its gradient: about lr for |g| >= 1e-4, half of lr near 3.2e-6, not at all
// for g = 0; m = 0.1 g and v = g^2 / 1000.
TEST(Adam, FirstStepMovesAgainstTheGradient) {
  const std::vector<float> g = {1.0f, -1e-4f, 3.16227766e-6f, -250.0f, 0.0f, 7.0f};
  const std::size_t n = g.size() / 2;
  FloatMatrix Y(n, 2, {0.5f, -1.0f, 2.0f, 0.0f, 3.0f, -0.25f});
  const FloatMatrix Y0 = Y;
  std::vector<float> values(g);
  // The loss row is never read: a NaN there must not reach the layout.
  values.insert(values.end(), 2, std::numeric_limits<float>::quiet_NaN());
  const FloatMatrix grad(n + 1, 2, values);
  FloatMatrix m(n, 2), v(n, 2);
  const float lr = 0.5f;
  tessel::update_embedding_adam(Y, grad, m, v, 0.9f, 0.999f, lr, 0);
  for (std::size_t e = 0; e < g.size(); ++e) {
    const double ge = g[e];
    const double expected_step = -lr * ge / (std::abs(ge) + 3.16227766e-6);
    const double step = static_cast<double>(Y.data()[e]) - Y0.data()[e];
    EXPECT_NEAR(step, expected_step, 1e-5 * lr) << "g = " << ge;
    EXPECT_NEAR(m.data()[e], 0.1 * ge, 1e-6 * std::abs(ge));
    EXPECT_NEAR(v.data()[e], ge * ge / 1000.0, 1e-6 * ge * ge);
  }
  EXPECT_NEAR(Y(1, 0) - Y0(1, 0), -lr / 2, 1e-3 * lr);  // |g| = 3.16e-6: half a step
  EXPECT_EQ(Y(2, 0), Y0(2, 0));                          // g = 0: no move
}

// Several steps against textbook Adam in double precision (bias-corrected
// moments, epsilon on the square root). Catches an off-by-one in t, a missing
// bias correction or epsilon added to v instead of its root.
TEST(Adam, FollowsTextbookAdamOverSeveralSteps) {
  const std::size_t n = 3;
  FloatMatrix Y(n, 2, {0.1f, 0.2f, -0.3f, 0.4f, 1.5f, -2.0f});
  FloatMatrix m(n, 2), v(n, 2);
  std::vector<double> y(Y.values().begin(), Y.values().end()), md(6, 0.0), vd(6, 0.0);
  const double b1 = 0.9f, b2 = 0.999f, lr = 0.05f;
  tessel::Rng rng(17);
  for (int itr = 0; itr < 8; ++itr) {
    FloatMatrix grad(n + 1, 2);
    for (std::size_t e = 0; e < 6; ++e) grad.data()[e] = static_cast<float>(rng.normal() * 1e-3);
    tessel::update_embedding_adam(Y, grad, m, v, 0.9f, 0.999f, 0.05f, itr);
    const int t = itr + 1;
    for (std::size_t e = 0; e < 6; ++e) {
      const double g = grad.data()[e];
      md[e] = b1 * md[e] + (1 - b1) * g;
      vd[e] = b2 * vd[e] + (1 - b2) * g * g;
      const double mhat = md[e] / (1 - std::pow(b1, t)), vhat = vd[e] / (1 - std::pow(b2, t));
      y[e] -= lr * mhat / (std::sqrt(vhat) + 1e-7 / std::sqrt(1 - std::pow(b2, t)));
    }
  }
  for (std::size_t e = 0; e < 6; ++e) EXPECT_NEAR(Y.data()[e], y[e], 1e-5) << "entry " << e;
}

// Each point is updated on its own, so the thread count cannot change a bit.
TEST(Adam, SameBitsWithOneAndTwoThreads) {
  const std::size_t n = 4001;
  tessel::Rng rng(3);
  FloatMatrix Y0(n, 3), grad(n + 1, 3);
  for (float& y : Y0.values()) y = static_cast<float>(rng.normal());
  for (float& g : grad.values()) g = static_cast<float>(rng.normal());
  FloatMatrix results[2];
  for (int threads : {1, 2}) {
    test_support::ThreadCount guard(threads);
    FloatMatrix Y = Y0, m(n, 3), v(n, 3);
    for (int itr = 0; itr < 3; ++itr) tessel::update_embedding_adam(Y, grad, m, v, 0.9f, 0.999f, 1.0f, itr);
    results[threads - 1] = Y;
  }
  EXPECT_EQ(results[0], results[1]);
}

TEST(Adam, MismatchedShapesAreRefused) {
  FloatMatrix Y(4, 2), m(4, 2), v(4, 2), wrong(4, 3), short_grad(3, 2), grad(5, 2), tall(5, 2);
  EXPECT_THROW(tessel::update_embedding_adam(Y, wrong, m, v, 0.9f, 0.999f, 1, 0), std::invalid_argument);
  EXPECT_THROW(tessel::update_embedding_adam(Y, short_grad, m, v, 0.9f, 0.999f, 1, 0), std::invalid_argument);
  EXPECT_THROW(tessel::update_embedding_adam(Y, grad, wrong, v, 0.9f, 0.999f, 1, 0), std::invalid_argument);
  EXPECT_THROW(tessel::update_embedding_adam(Y, grad, m, tall, 0.9f, 0.999f, 1, 0), std::invalid_argument);
}

}  // namespace
