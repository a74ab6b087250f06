// The biexponential curves behind the logicle and hyperlog scales (internal).
#pragma once

#include <tessel/cytometry.hpp>

namespace tessel::cytometry::detail {

// A monotone curve of data value against scale position, written about the
// position x1 of data value 0 as g(t) for t = y - x1 >= 0 and made odd there:
//   logicle   g(t) = P expm1(b t) - Q expm1(-d t)
//   hyperlog  g(t) = P expm1(b t) + C t
// Written this way no two large terms cancel near data value 0, so both the
// curve and its inverse keep full relative precision down to the smallest
// values. P, Q, C > 0; g is convex for t >= 0 (inflected at 0 for logicle).
class Biexponential {
 public:
  // Parameters must have been checked (check_logicle_params; hyperlog W > 0).
  static Biexponential logicle(const LogicleParams& p);
  static Biexponential hyperlog(const LogicleParams& p);

  // Data value at scale position y (closed form).
  double value(double y) const;
  // Scale position of data value x: g solved by Halley's method from an upper
  // bound, inside a bracket, to full double precision.
  double scale(double x) const;

  double x1() const { return x1_; }

 private:
  double solve(double v) const;  // t >= 0 with g(t) = v >= 0

  bool hyperlog_ = false;
  double b_ = 0, d_ = 0, P_ = 0, Q_ = 0, C_ = 0, x1_ = 0;
  double slope0_ = 0;  // g'(0)
};

}  // namespace tessel::cytometry::detail
