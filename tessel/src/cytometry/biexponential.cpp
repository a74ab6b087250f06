#include "cytometry/biexponential.hpp"

#include <cmath>
#include <limits>
#include <numbers>

namespace tessel::cytometry::detail {
namespace {
// d > 0 with 2 (ln d - ln b) + w (b + d) = 0. In u = ln d the left side is
// increasing and convex, and positive at u = ln b, so Newton's method from
// there falls monotonically onto the root.
double solve_d(double b, double w) {
  if (w == 0) return b;
  const double lnb = std::log(b);
  double u = lnb;
  for (int i = 0; i < 200; ++i) {
    const double e = std::exp(u);
    const double F = 2 * (u - lnb) + w * (b + e);
    const double next = u - F / (2 + w * e);
    if (!(next < u)) break;  // no more progress in double
    u = next;
  }
  return std::exp(u);
}
}  // namespace

Biexponential Biexponential::logicle(const LogicleParams& p) {
  Biexponential curve;
  const double w = p.W / (p.M + p.A);
  const double x2 = p.A / (p.M + p.A);
  const double x1 = x2 + w;
  const double x0 = x2 + 2 * w;
  const double b = (p.M + p.A) * std::numbers::ln10;
  const double d = solve_d(b, w);
  // With c/a = e^((b + d) x0) and f chosen so B(x1) = 0, B(1) = T fixes a.
  const double ca = std::exp(x0 * (b + d));
  const double fa = std::exp(b * x1) - ca * std::exp(-d * x1);
  const double a = p.T / ((std::exp(b) - fa) - ca * std::exp(-d));
  curve.b_ = b;
  curve.d_ = d;
  curve.x1_ = x1;
  curve.P_ = a * std::exp(b * x1);
  curve.Q_ = a * std::exp(x0 * (b + d) - d * x1);
  curve.slope0_ = curve.P_ * b + curve.Q_ * d;
  return curve;
}

Biexponential Biexponential::hyperlog(const LogicleParams& p) {
  Biexponential curve;
  curve.hyperlog_ = true;
  const double w = p.W / (p.M + p.A);
  const double x2 = p.A / (p.M + p.A);
  const double x1 = x2 + w;
  const double x0 = x2 + 2 * w;
  const double b = (p.M + p.A) * std::numbers::ln10;
  const double ca = std::exp(b * x0) / w;
  const double fa = std::exp(b * x1) + ca * x1;
  const double a = p.T / ((std::exp(b) + ca) - fa);
  curve.b_ = b;
  curve.x1_ = x1;
  curve.P_ = a * std::exp(b * x1);
  curve.C_ = ca * a;
  curve.slope0_ = curve.P_ * b + curve.C_;
  return curve;
}

double Biexponential::value(double y) const {
  const double t = std::abs(y - x1_);
  const double g = hyperlog_ ? P_ * std::expm1(b_ * t) + C_ * t : P_ * std::expm1(b_ * t) - Q_ * std::expm1(-d_ * t);
  return y >= x1_ ? g : -g;
}

double Biexponential::scale(double x) const {
  if (std::isnan(x)) return x;
  if (std::isinf(x)) return x;
  return x >= 0 ? x1_ + solve(x) : x1_ - solve(-x);
}

double Biexponential::solve(double v) const {
  if (v == 0) return 0;
  // Both are upper bounds of the root: g is convex (g(t) >= g'(0) t), and
  // g(t) >= P expm1(b t).
  double t = std::min(v / slope0_, std::log1p(v / P_) / b_);
  double lo = 0;
  double hi = 2 * t;
  for (int i = 0; i < 100; ++i) {
    const double em = std::expm1(b_ * t);
    const double eb = P_ * (em + 1);
    double r, g1, g2;
    if (hyperlog_) {
      r = P_ * em + C_ * t - v;
      g1 = b_ * eb + C_;
      g2 = b_ * b_ * eb;
    } else {
      const double en = std::expm1(-d_ * t);
      const double ed = Q_ * (en + 1);
      r = P_ * em - Q_ * en - v;
      g1 = b_ * eb + d_ * ed;
      g2 = b_ * b_ * eb - d_ * d_ * ed;
    }
    if (r == 0) return t;
    if (r > 0) {
      hi = t;
    } else {
      lo = t;
    }
    double next = t - 2 * r * g1 / (2 * g1 * g1 - r * g2);
    if (!(next >= lo && next <= hi)) next = 0.5 * (lo + hi);
    // Halley's error falls with the cube of the last: once a step is below
    // 1e-7 of t, the one just taken has left an error below 1e-19 of t, far
    // beneath double precision, so no further evaluation is needed.
    if (std::abs(next - t) <= 1e-7 * next) return next;
    t = next;
  }
  return t;
}

}  // namespace tessel::cytometry::detail
