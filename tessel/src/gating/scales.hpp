// A gate file's transformations on the cytometry scales (internal).
#pragma once

#include "gating/gate_model.hpp"

namespace tessel::gating {

// Throws std::invalid_argument naming the parameter when `t` is outside the
// range its scale accepts. Not for fratio, whose parameters need only be finite.
void check_scale(const Transformation& t);

// The scale `t` at data value x (not fratio).
double apply_scale(const Transformation& t, double x);

}  // namespace tessel::gating
