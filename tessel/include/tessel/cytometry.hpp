// Cytometry primitives: the display scales of Gating-ML 2.0 (with the same
// parameter names and meanings), the logicle width estimate, and compensation
// with a spillover matrix. Used by the tool, the Python and R packages, and the
// preparation policy; every rule about scales and compensation lives here.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tessel/matrix.hpp>

namespace tessel::cytometry {

// ---------------------------------------------------------------- scales
//
// Every scale comes as a scalar function of double and a batch form that reads
// floats and writes floats (computed in double, rounded once). Batch forms
// need `out.size() == x.size()` (may be the same memory) and run in parallel;
// the result does not depend on the number of threads. Parameters outside the
// ranges stated below raise std::invalid_argument naming the parameter.
// A non-finite input value gives NaN (or the matching infinity) out; it is
// never an error.

// Linear: (x + A) / (T + A). T > 0, 0 <= A <= T.
double flin(double x, double T, double A);
void flin(std::span<const float> x, std::span<float> out, double T, double A);

// Logarithmic: log10(x / T) / M + 1. T > 0, M > 0. x <= 0 gives NaN (x = 0: -inf).
double flog(double x, double T, double M);
void flog(std::span<const float> x, std::span<float> out, double T, double M);

// Inverse hyperbolic sine:
//   (asinh(x * sinh(M ln 10) / T) + A ln 10) / ((M + A) ln 10).
// T > 0, M > 0, 0 <= A <= M. Equals logicle with W = 0.
double fasinh(double x, double T, double M, double A);
void fasinh(std::span<const float> x, std::span<float> out, double T, double M, double A);

// asinh(x / cofactor), the scale mass cytometry uses (cofactor 5) and the
// tool's --arcsinh. cofactor > 0 and finite.
double arcsinh(double x, double cofactor);
void arcsinh(std::span<const float> x, std::span<float> out, double cofactor);
// Its inverse, cofactor * sinh(y).
double arcsinh_inverse(double y, double cofactor);

// Logicle parameters (Parks, Roederer and Moore 2006; Moore and Parks 2012):
// T top of scale (> 0, usually the channel's $PnR), W decades of the near-
// linear region (0 <= W <= M / 2), M decades of the full scale (> 0), A extra
// decades of negative values (-W <= A <= M - 2W). All finite.
struct LogicleParams {
  double T = 262144.0;
  double W = 0.5;
  double M = 4.5;
  double A = 0.0;
  friend bool operator==(const LogicleParams&, const LogicleParams&) = default;
};

// Throws std::invalid_argument naming the parameter when `p` is outside the
// ranges above; `what` prefixes the message (e.g. the channel's name).
void check_logicle_params(const LogicleParams& p, std::string_view what = "logicle");

// The logicle scale: the y with B(y) = x for the biexponential
//   B(y) = a e^(b y) - c e^(-d y) - f   (y >= x1, the position of data value 0),
// made odd about data value 0 (B(x1 - t) = -B(x1 + t)). T maps to 1, 0 to
// x1 = (W + A) / (M + A). Solved to full double precision. Values beyond T
// continue the scale above 1.
double logicle(double x, double T, double W, double M = 4.5, double A = 0.0);
double logicle(double x, const LogicleParams& p);
void logicle(std::span<const float> x, std::span<float> out, const LogicleParams& p);
// B itself: the data value at scale position y (closed form).
double logicle_inverse(double y, double T, double W, double M = 4.5, double A = 0.0);
double logicle_inverse(double y, const LogicleParams& p);
void logicle_inverse(std::span<const float> y, std::span<float> out, const LogicleParams& p);

// Hyperlog (Bagwell 2005, as parametrised by Gating-ML 2.0): the y with
//   EH(y) = a e^(b y) + c y - f   (y >= x1), odd about data value 0.
// T > 0, M > 0, 0 < W <= M / 2, -W <= A <= M - 2W.
double hyperlog(double x, double T, double W, double M, double A);
void hyperlog(std::span<const float> x, std::span<float> out, double T, double W, double M, double A);
double hyperlog_inverse(double y, double T, double W, double M, double A);
void hyperlog_inverse(std::span<const float> y, std::span<float> out, double T, double W, double M, double A);

// Ratio of two channels: A (x1 - B) / (x2 - C). A, B, C finite.
double fratio(double x1, double x2, double A, double B, double C);
void fratio(std::span<const float> x1, std::span<const float> x2, std::span<float> out, double A, double B,
            double C);

// ------------------------------------------------------- the width estimate

// What estimate_logicle_W found. W is always usable with the given T and M
// (and A = 0): 0 <= W <= M / 2.
struct WEstimate {
  double W = 0.0;
  std::size_t negatives = 0;  // finite values below zero
  double reference = 0.0;     // the 5th percentile of the negative values (0 if none)
  bool no_negatives = false;  // no negative values: W set to 0
  bool below_zero = false;    // the rule gave W < 0 (negatives too small): W set to 0
  bool above_max = false;     // the rule gave W > M / 2 (negatives beyond -T): W set to M / 2
  std::string note;           // one line saying which of the above happened, empty if none
};

// W from the data's negative values, the usual rule: with r the 5th
// percentile of the values below zero (interpolated between order
// statistics), W = (M - log10(T / |r|)) / 2. Never fails on data: no
// negatives, or an estimate below 0, gives W = 0 (and above M / 2 gives M / 2),
// saying so in the result. NaN and infinite values are ignored.
// Throws std::invalid_argument only for T <= 0 or M <= 0 (or non-finite), or
// a percentile outside (0, 100).
WEstimate estimate_logicle_W(std::span<const float> values, double T, double M = 4.5, double percentile = 5.0);

// ------------------------------------------------------------ compensation

// A spillover matrix: n x n values, row-major; row i is the channel whose
// signal spills into the others (value (i, j): the share of channel i's signal
// seen in channel j). Channel names as the file's $PnN.
struct Spillover {
  std::vector<std::string> channels;
  std::vector<double> values;
};

// Parses an FCS spillover keyword value ($SPILLOVER, $SPILL, SPILL):
// "n,name1,...,namen,v11,v12,...,vnn". Throws std::invalid_argument naming
// the problem: a count that is not a positive integer, too few or too many
// fields (not square), an empty or duplicate name, a value that is not a
// finite number (with its row and column).
Spillover parse_spillover(std::string_view text);

// Parses a spillover matrix as cytometry software exports it: a header line of
// channel names, then n rows of n values, separated by commas (or tabs or
// semicolons, taken from the header line). Rows may begin with their channel's
// name (then the header may begin with an empty cell); such names must match
// the header's, in order. Fields may be quoted. Same refusals as
// parse_spillover, with line numbers.
Spillover parse_spillover_csv(std::string_view text);

// The text form parse_spillover reads, with values written exactly (shortest
// round-trip), for FCS output and model files.
std::string format_spillover(const Spillover& s);

// Compensation of the channels a spillover matrix names, for data whose
// columns are `column_names`: compensated = raw x S^-1 over those columns,
// all other columns untouched.
class Compensation {
 public:
  // Matrices whose 2-norm condition number exceeds this are refused: float
  // data would lose most of its digits.
  static constexpr double default_max_condition = 1e6;

  // Throws std::invalid_argument when the matrix is malformed (see
  // parse_spillover), names a channel the data lacks (listing the data's
  // channels) or names one that two data columns share, or is singular or
  // ill-conditioned (stating the condition number). A matrix name matches a
  // column exactly, or else case-insensitively when only one column does.
  Compensation(const Spillover& spillover, std::span<const std::string> column_names,
               double max_condition = default_max_condition);

  // Compensates `rows` (row-major, n_rows x n_cols, n_cols the number of
  // column names given) in place. Each row's compensated values are summed in
  // double in a fixed order, so results do not depend on the threads.
  void apply(float* rows, std::size_t n_rows, std::size_t n_cols) const;
  void apply(FloatMatrix& rows) const;
  // One row, in place (n_cols values).
  void apply_row(std::span<float> row) const;

  // Data column of each matrix channel, in the matrix's order.
  const std::vector<std::size_t>& columns() const { return columns_; }
  const Spillover& spillover() const { return spillover_; }
  // S^-1, row-major, in the matrix's order.
  const std::vector<double>& inverse() const { return inverse_; }
  double condition_number() const { return condition_; }

 private:
  Spillover spillover_;
  std::vector<std::size_t> columns_;
  std::vector<double> inverse_;
  double condition_ = 1.0;
  std::size_t n_cols_ = 0;
};

}  // namespace tessel::cytometry
