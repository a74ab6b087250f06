#include "layout_shift.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace tessel_script {

std::vector<float> shift_to_one(tessel::FloatMatrix& layout) {
  std::vector<float> shifts;
  for (std::size_t k = 0; k < layout.cols(); ++k) {
    float smallest = 0.0f;
    for (std::size_t r = 0; r < layout.rows(); ++r) {
      float v = layout(r, k);
      if (r == 0 || std::isnan(v) || v < smallest) smallest = v;
      if (std::isnan(smallest)) break;
    }
    const float shift = smallest - 1.0f;
    shifts.push_back(shift);
  }
  apply_shift(layout, shifts);
  return shifts;
}

void apply_shift(tessel::FloatMatrix& layout, const std::vector<float>& shifts) {
  if (shifts.size() != layout.cols()) {
    throw std::invalid_argument("a shift of " + std::to_string(shifts.size()) + " values for " +
                                std::to_string(layout.cols()) + " layout columns");
  }
  for (std::size_t r = 0; r < layout.rows(); ++r) {
    for (std::size_t k = 0; k < layout.cols(); ++k) layout(r, k) = layout(r, k) - shifts[k];
  }
}

void check_finite_layout(const tessel::FloatMatrix& layout) {
  for (std::size_t r = 0; r < layout.rows(); ++r) {
    for (std::size_t k = 0; k < layout.cols(); ++k) {
      const float v = layout(r, k);
      if (std::isfinite(v)) continue;
      throw std::runtime_error(std::string("the layout holds ") + (std::isnan(v) ? "a not-a-number" : "an infinite value") +
                               " at row " + std::to_string(r + 1) + ", column " + std::to_string(k + 1) +
                               "; nothing was written");
    }
  }
}

}  // namespace tessel_script
