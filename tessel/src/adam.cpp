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

#include "parallel.hpp"

namespace tessel {

namespace {
std::string shape(const FloatMatrix& a) { return std::to_string(a.rows()) + " x " + std::to_string(a.cols()); }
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
  // t = itr + 1; the powers are single precision, the step size double.
  const float t = static_cast<float>(static_cast<std::int64_t>(itr) + 1);
  const float beta1_t = std::pow(beta1, t);
  const float beta2_t = std::pow(beta2, t);
  const double lr_t =
      static_cast<double>(lr) * std::sqrt(1.0 - static_cast<double>(beta2_t)) / (1.0 - static_cast<double>(beta1_t));
  const double keep1 = 1.0 - static_cast<double>(beta1);
  const double keep2 = 1.0 - static_cast<double>(beta2);

  float* y = Y.data();
  float* mm = m.data();
  float* vv = v.data();
  const float* g = grad.data();
  parallel_for(static_cast<std::int64_t>(n), [=](std::int64_t i) {
    const std::size_t base = static_cast<std::size_t>(i) * dims;
    for (std::size_t k = base, e = base + dims; k < e; ++k) {
      const double gk = g[k];
      const double mk = mm[k];
      const double vk = vv[k];
      const float m_new = static_cast<float>(mk + keep1 * (gk - mk));
      const float v_new = static_cast<float>(vk + keep2 * (gk * gk - vk));
      mm[k] = m_new;
      vv[k] = v_new;
      const double root = std::sqrt(v_new);  // single-precision square root, widened
      y[k] = static_cast<float>(static_cast<double>(y[k]) - lr_t * static_cast<double>(m_new) / (root + 1e-07));
    }
  });
}

}  // namespace tessel
