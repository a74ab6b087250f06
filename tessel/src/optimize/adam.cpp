// One Adam step over the layout, in place.
//
// The bias correction is folded into the step size, and the moments use the
// incremental form m += (1 - beta1) (g - m). Stored values are single
// precision; each new m, v and coordinate is evaluated in double from the
// stored values and rounded when stored.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <tessel/tessel.hpp>

#include "pairs/count_messages.hpp"
#include "optimize/adam_step.hpp"
#include "system/parallel.hpp"

namespace tessel {

namespace {
std::string shape(const FloatMatrix& a) { return detail::shape_text(a.rows(), a.cols()); }
}  // namespace

void update_embedding_adam(FloatMatrix& Y, const FloatMatrix& grad, FloatMatrix& m, FloatMatrix& v, float beta1,
                           float beta2, float lr, std::int32_t itr) {
  const std::size_t n = Y.rows();
  const std::size_t dims = Y.cols();
  if (grad.cols() != dims || grad.rows() < n) {
    throw std::invalid_argument("update_embedding_adam: grad is " + shape(grad) + ", needs at least " +
                                std::to_string(n) + " rows and " + std::to_string(dims) + " columns for Y of " +
                                shape(Y));
  }
  if (m.rows() != n || m.cols() != dims || v.rows() != n || v.cols() != dims) {
    throw std::invalid_argument("update_embedding_adam: m (" + shape(m) + ") and v (" + shape(v) +
                                ") must have the shape of Y (" + shape(Y) + ")");
  }
  const detail::AdamStep step = detail::adam_step(beta1, beta2, lr, itr);
  float* y = Y.data();
  float* mm = m.data();
  float* vv = v.data();
  const float* g = grad.data();
  parallel_for(static_cast<std::int64_t>(n), [=, &step](std::int64_t i) {
    const std::size_t base = static_cast<std::size_t>(i) * dims;
    for (std::size_t k = base, e = base + dims; k < e; ++k) y[k] = detail::adam_coordinate(y[k], mm[k], vv[k], g[k], step);
  }, /*grain=*/8192);
}

namespace detail {

AdamStep adam_step(float beta1, float beta2, float lr, std::int32_t itr) {
  // t = itr + 1; the powers are single precision, the step size double.
  const float t = static_cast<float>(static_cast<std::int64_t>(itr) + 1);
  const float beta1_t = std::pow(beta1, t);
  const float beta2_t = std::pow(beta2, t);
  AdamStep s;
  s.lr_t = static_cast<double>(lr) * std::sqrt(1.0 - static_cast<double>(beta2_t)) / (1.0 - static_cast<double>(beta1_t));
  s.keep1 = 1.0 - static_cast<double>(beta1);
  s.keep2 = 1.0 - static_cast<double>(beta2);
  return s;
}

}  // namespace detail

}  // namespace tessel
