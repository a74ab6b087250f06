// The display scales: linear, logarithmic, inverse hyperbolic sine, logicle,
// hyperlog and ratio, as scalar functions and parallel batch forms.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

#include <tessel/cytometry.hpp>
#include <tessel/number_text.hpp>

#include "cytometry/biexponential.hpp"
#include "system/parallel.hpp"

namespace tessel::cytometry {
namespace {

constexpr double ln10 = std::numbers::ln10;

[[noreturn]] void refuse(std::string_view what, std::string_view name, double value, std::string_view rule) {
  throw std::invalid_argument(std::string(what) + ": parameter " + std::string(name) + " = " + format_double(value) +
                              " is out of range (" + std::string(rule) + ")");
}

void need_finite(std::string_view what, std::string_view name, double value) {
  if (!std::isfinite(value)) refuse(what, name, value, "must be a finite number");
}

void check_T(std::string_view what, double T) {
  need_finite(what, "T", T);
  if (!(T > 0)) refuse(what, "T", T, "T > 0");
}

void check_M(std::string_view what, double M) {
  need_finite(what, "M", M);
  if (!(M > 0)) refuse(what, "M", M, "M > 0");
}

// Batch forms: blocks of values per thread item, so each thread gets long runs.
constexpr std::int64_t kBlock = 4096;

template <class F>
void map_values(std::span<const float> x, std::span<float> out, F&& f) {
  if (out.size() != x.size()) {
    throw std::invalid_argument("output holds " + std::to_string(out.size()) + " values for " +
                                std::to_string(x.size()) + " inputs");
  }
  const auto n = static_cast<std::int64_t>(x.size());
  const std::int64_t blocks = (n + kBlock - 1) / kBlock;
  parallel_for(
      blocks,
      [&](std::int64_t block) {
        const std::int64_t end = std::min(n, (block + 1) * kBlock);
        for (std::int64_t i = block * kBlock; i < end; ++i) {
          out[static_cast<std::size_t>(i)] = static_cast<float>(f(static_cast<double>(x[static_cast<std::size_t>(i)])));
        }
      },
      4);
}

}  // namespace

// ------------------------------------------------------------------ linear

namespace {
void check_flin(double T, double A) {
  check_T("flin", T);
  need_finite("flin", "A", A);
  if (!(A >= 0 && A <= T)) refuse("flin", "A", A, "0 <= A <= T");
}
}  // namespace

double flin(double x, double T, double A) {
  check_flin(T, A);
  return (x + A) / (T + A);
}

void flin(std::span<const float> x, std::span<float> out, double T, double A) {
  check_flin(T, A);
  map_values(x, out, [&](double v) { return (v + A) / (T + A); });
}

// ----------------------------------------------------------------- log

double flog(double x, double T, double M) {
  check_T("flog", T);
  check_M("flog", M);
  return std::log10(x / T) / M + 1.0;
}

void flog(std::span<const float> x, std::span<float> out, double T, double M) {
  check_T("flog", T);
  check_M("flog", M);
  map_values(x, out, [&](double v) { return std::log10(v / T) / M + 1.0; });
}

// ----------------------------------------------------------------- asinh

namespace {
void check_fasinh(double T, double M, double A) {
  check_T("fasinh", T);
  check_M("fasinh", M);
  need_finite("fasinh", "A", A);
  if (!(A >= 0 && A <= M)) refuse("fasinh", "A", A, "0 <= A <= M");
}

struct Fasinh {
  double scale, shift, denominator;
  Fasinh(double T, double M, double A)
      : scale(std::sinh(M * ln10) / T), shift(A * ln10), denominator((M + A) * ln10) {}
  double operator()(double x) const { return (std::asinh(x * scale) + shift) / denominator; }
};
}  // namespace

double fasinh(double x, double T, double M, double A) {
  check_fasinh(T, M, A);
  return Fasinh(T, M, A)(x);
}

void fasinh(std::span<const float> x, std::span<float> out, double T, double M, double A) {
  check_fasinh(T, M, A);
  map_values(x, out, Fasinh(T, M, A));
}

namespace {
void check_cofactor(double cofactor) {
  if (!std::isfinite(cofactor) || !(cofactor > 0)) {
    throw std::invalid_argument("arcsinh: cofactor = " + format_double(cofactor) +
                                " is out of range (must be a finite number > 0)");
  }
}
}  // namespace

double arcsinh(double x, double cofactor) {
  check_cofactor(cofactor);
  return std::asinh(x / cofactor);
}

void arcsinh(std::span<const float> x, std::span<float> out, double cofactor) {
  check_cofactor(cofactor);
  map_values(x, out, [cofactor](double v) { return std::asinh(v / cofactor); });
}

double arcsinh_inverse(double y, double cofactor) {
  check_cofactor(cofactor);
  return cofactor * std::sinh(y);
}

// ----------------------------------------------------------------- logicle

void check_logicle_params(const LogicleParams& p, std::string_view what) {
  check_T(what, p.T);
  check_M(what, p.M);
  need_finite(what, "W", p.W);
  need_finite(what, "A", p.A);
  if (!(p.W >= 0 && p.W <= p.M / 2)) refuse(what, "W", p.W, "0 <= W <= M/2 = " + format_double(p.M / 2));
  if (!(p.A >= -p.W && p.A <= p.M - 2 * p.W)) {
    refuse(what, "A", p.A, "-W <= A <= M - 2W = " + format_double(p.M - 2 * p.W));
  }
}

double logicle(double x, double T, double W, double M, double A) { return logicle(x, LogicleParams{T, W, M, A}); }

double logicle(double x, const LogicleParams& p) {
  check_logicle_params(p);
  return detail::Biexponential::logicle(p).scale(x);
}

void logicle(std::span<const float> x, std::span<float> out, const LogicleParams& p) {
  check_logicle_params(p);
  const auto curve = detail::Biexponential::logicle(p);
  map_values(x, out, [&](double v) { return curve.scale(v); });
}

double logicle_inverse(double y, double T, double W, double M, double A) {
  return logicle_inverse(y, LogicleParams{T, W, M, A});
}

double logicle_inverse(double y, const LogicleParams& p) {
  check_logicle_params(p);
  return detail::Biexponential::logicle(p).value(y);
}

void logicle_inverse(std::span<const float> y, std::span<float> out, const LogicleParams& p) {
  check_logicle_params(p);
  const auto curve = detail::Biexponential::logicle(p);
  map_values(y, out, [&](double v) { return curve.value(v); });
}

// ----------------------------------------------------------------- hyperlog

namespace {
LogicleParams check_hyperlog(double T, double W, double M, double A) {
  const LogicleParams p{T, W, M, A};
  check_logicle_params(p, "hyperlog");
  if (!(W > 0)) refuse("hyperlog", "W", W, "0 < W <= M/2 = " + format_double(M / 2));
  return p;
}
}  // namespace

double hyperlog(double x, double T, double W, double M, double A) {
  return detail::Biexponential::hyperlog(check_hyperlog(T, W, M, A)).scale(x);
}

void hyperlog(std::span<const float> x, std::span<float> out, double T, double W, double M, double A) {
  const auto curve = detail::Biexponential::hyperlog(check_hyperlog(T, W, M, A));
  map_values(x, out, [&](double v) { return curve.scale(v); });
}

double hyperlog_inverse(double y, double T, double W, double M, double A) {
  return detail::Biexponential::hyperlog(check_hyperlog(T, W, M, A)).value(y);
}

void hyperlog_inverse(std::span<const float> y, std::span<float> out, double T, double W, double M, double A) {
  const auto curve = detail::Biexponential::hyperlog(check_hyperlog(T, W, M, A));
  map_values(y, out, [&](double v) { return curve.value(v); });
}

// ----------------------------------------------------------------- ratio

namespace {
void check_fratio(double A, double B, double C) {
  need_finite("fratio", "A", A);
  need_finite("fratio", "B", B);
  need_finite("fratio", "C", C);
}
}  // namespace

double fratio(double x1, double x2, double A, double B, double C) {
  check_fratio(A, B, C);
  return A * (x1 - B) / (x2 - C);
}

void fratio(std::span<const float> x1, std::span<const float> x2, std::span<float> out, double A, double B,
            double C) {
  check_fratio(A, B, C);
  if (x2.size() != x1.size() || out.size() != x1.size()) {
    throw std::invalid_argument("fratio: the numerator, denominator and output hold " + std::to_string(x1.size()) +
                                ", " + std::to_string(x2.size()) + " and " + std::to_string(out.size()) +
                                " values; they must be equal");
  }
  for (std::size_t i = 0; i < x1.size(); ++i) {
    out[i] = static_cast<float>(A * (static_cast<double>(x1[i]) - B) / (static_cast<double>(x2[i]) - C));
  }
}

}  // namespace tessel::cytometry
