// The Adam step as the loop takes it, one coordinate at a time (internal):
// shared by update_embedding_adam and the fused step of the run loop so both
// give the same bits.
#pragma once

#include <cmath>
#include <cstdint>

namespace tessel::detail {

struct AdamStep {
  double lr_t;   // lr with the bias correction folded in
  double keep1;  // 1 - beta1
  double keep2;  // 1 - beta2
};

AdamStep adam_step(float beta1, float beta2, float lr, std::int32_t itr);

// One coordinate: updates m and v in place and returns the new coordinate.
inline float adam_coordinate(float y, float& m, float& v, float g, const AdamStep& s) {
  const double gk = g;
  const double mk = m;
  const double vk = v;
  const float m_new = static_cast<float>(mk + s.keep1 * (gk - mk));
  const float v_new = static_cast<float>(vk + s.keep2 * (gk * gk - vk));
  m = m_new;
  v = v_new;
  const double root = std::sqrt(v_new);  // single-precision square root, widened
  return static_cast<float>(static_cast<double>(y) - s.lr_t * static_cast<double>(m_new) / (root + 1e-07));
}

}  // namespace tessel::detail
