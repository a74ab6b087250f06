#include "gating/scales.hpp"

#include <tessel/cytometry.hpp>

namespace tessel::gating {

double apply_scale(const Transformation& t, double x) {
  using K = Transformation::Kind;
  switch (t.kind) {
    case K::flin: return cytometry::flin(x, t.T, t.A);
    case K::flog: return cytometry::flog(x, t.T, t.M);
    case K::fasinh: return cytometry::fasinh(x, t.T, t.M, t.A);
    case K::logicle: return cytometry::logicle(x, t.T, t.W, t.M, t.A);
    case K::hyperlog: return cytometry::hyperlog(x, t.T, t.W, t.M, t.A);
    case K::fratio: break;
  }
  throw std::logic_error("fratio is a ratio of two channels, not a scale of one");
}

void check_scale(const Transformation& t) {
  // The scales check their parameters on every call; one call at the top of
  // the scale asks them once, before any event.
  (void)apply_scale(t, t.T);
}

}  // namespace tessel::gating
