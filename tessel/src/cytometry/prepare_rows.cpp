// Applying a preparation plan to a table's values.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <tessel/number_text.hpp>
#include <tessel/preparation.hpp>

#include "cytometry/biexponential.hpp"
#include "system/parallel.hpp"

namespace tessel::cytometry {
namespace {

constexpr std::int64_t kRowBlock = 1024;

std::string label(const ChannelNames& t, std::size_t c) {
  const std::string m = c < t.markers.size() ? t.markers[c] : std::string();
  const std::string n = c < t.names.size() ? t.names[c] : std::to_string(c + 1);
  return m.empty() ? n : n + " (" + m + ")";
}

// One channel's scale, set up once.
struct Scaler {
  ScaleKind kind = ScaleKind::linear;
  double cofactor = 1;
  detail::Biexponential curve;
  explicit Scaler(const ChannelScale& s) : kind(s.kind), cofactor(s.cofactor) {
    if (kind == ScaleKind::logicle) curve = detail::Biexponential::logicle(s.logicle);
  }
  double operator()(double x) const {
    switch (kind) {
      case ScaleKind::arcsinh: return std::asinh(x / cofactor);
      case ScaleKind::logicle: return curve.scale(x);
      case ScaleKind::linear: break;
    }
    return x;
  }
};

// Columns whose values must be finite: the embedded ones and the compensated ones.
std::vector<std::size_t> checked_columns(const PreparationPlan& plan, const std::optional<Compensation>& comp) {
  std::vector<std::size_t> cols = plan.columns;
  if (comp) cols.insert(cols.end(), comp->columns().begin(), comp->columns().end());
  std::sort(cols.begin(), cols.end());
  cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
  return cols;
}

template <class T>
void check_finite(const Matrix<T>& values, const std::vector<std::size_t>& cols, const ChannelNames& names) {
  for (std::size_t r = 0; r < values.rows(); ++r) {
    const T* row = values.data() + r * values.cols();
    for (const std::size_t c : cols) {
      if (!std::isfinite(row[c])) {
        throw std::invalid_argument("channel " + label(names, c) + " holds " + format_double(static_cast<double>(row[c])) +
                                    " at event " + std::to_string(r + 1) + "; only finite values can be embedded");
      }
    }
  }
}

void check_shape(const PreparationPlan& plan, std::size_t cols, const ChannelNames& names) {
  if (cols != names.names.size()) {
    throw std::invalid_argument("the table has " + std::to_string(cols) + " columns but " +
                                std::to_string(names.names.size()) + " channel names");
  }
  if (plan.preparation.scales.size() != plan.columns.size()) {
    throw std::invalid_argument("the preparation has " + std::to_string(plan.preparation.scales.size()) +
                                " scales for " + std::to_string(plan.columns.size()) + " channels");
  }
  for (const std::size_t c : plan.columns) {
    if (c >= cols) throw std::invalid_argument("channel " + std::to_string(c + 1) + " is not in the table");
  }
}

// T from the data where the table gives no range, W from the negative values
// where it is to be estimated; `column(k)` gives embedded channel k's values
// as the scales will see them.
template <class Column>
void finish_scales(PreparationPlan& plan, const ChannelNames& names, Column&& column, std::vector<std::string>* lines) {
  for (std::size_t k = 0; k < plan.columns.size(); ++k) {
    ChannelScale& s = plan.preparation.scales[k];
    if (s.kind != ScaleKind::logicle) continue;
    const std::string who = label(names, plan.columns[k]);
    // A stored preparation keeps its widths: only a fresh plan estimates them.
    const bool estimate = plan.estimate_W && s.W_estimated;
    if (!(s.logicle.T > 0) || estimate) {
      const std::vector<float> values = column(k);
      if (!(s.logicle.T > 0)) {
        double top = 1;
        for (const float v : values) top = std::max(top, static_cast<double>(v));
        s.logicle.T = top;
        if (lines) lines->push_back("Logicle T of " + who + ": " + format_double(top) + " (its largest value; no $PnR)");
      }
      if (estimate) {
        const WEstimate e = estimate_logicle_W(values, s.logicle.T, s.logicle.M);
        // The estimate assumes A = 0; a given A narrows the valid widths.
        s.logicle.W = std::clamp(e.W, std::max(0.0, -s.logicle.A), std::max(0.0, (s.logicle.M - s.logicle.A) / 2));
        if (lines && !e.note.empty()) lines->push_back("Logicle W of " + who + ": " + e.note);
      }
    }
    check_logicle_params(s.logicle, "logicle for " + who);
  }
  plan.estimate_W = false;
}

template <class T>
FloatMatrix prepare_const(PreparationPlan& plan, const Matrix<T>& values, const ChannelNames& names,
                          std::vector<std::string>* lines) {
  check_shape(plan, values.cols(), names);
  std::optional<Compensation> comp;
  if (plan.preparation.spillover) comp.emplace(*plan.preparation.spillover, names.names);
  check_finite(values, checked_columns(plan, comp), names);
  const std::size_t rows = values.rows(), cols = values.cols(), m = plan.columns.size();
  // Where each embedded channel sits among the compensated ones.
  std::vector<std::ptrdiff_t> in_matrix(m, -1);
  if (comp) {
    for (std::size_t k = 0; k < m; ++k) {
      const auto at = std::find(comp->columns().begin(), comp->columns().end(), plan.columns[k]);
      if (at != comp->columns().end()) in_matrix[k] = at - comp->columns().begin();
    }
  }
  const std::size_t nc = comp ? comp->columns().size() : 0;
  // Row r's embedded values before scaling into `dst` (m values): compensated
  // ones computed in double and rounded to float, as the in-place form does.
  const auto row_values = [&](std::size_t r, std::vector<double>& raw, std::vector<double>& out, double* dst) {
    const T* row = values.data() + r * cols;
    if (comp) {
      for (std::size_t i = 0; i < nc; ++i) raw[i] = static_cast<double>(static_cast<float>(row[comp->columns()[i]]));
      std::fill(out.begin(), out.end(), 0.0);
      const double* inv = comp->inverse().data();
      for (std::size_t i = 0; i < nc; ++i) {
        for (std::size_t j = 0; j < nc; ++j) out[j] += raw[i] * inv[i * nc + j];
      }
    }
    for (std::size_t k = 0; k < m; ++k) {
      dst[k] = in_matrix[k] >= 0 ? static_cast<double>(static_cast<float>(out[static_cast<std::size_t>(in_matrix[k])]))
                                 : static_cast<double>(row[plan.columns[k]]);
    }
  };
  if (plan.estimate_W) {
    finish_scales(plan, names, [&](std::size_t k) {
      std::vector<float> column(rows);
      std::vector<double> raw(nc), out(nc), dst(m);
      for (std::size_t r = 0; r < rows; ++r) {
        row_values(r, raw, out, dst.data());
        column[r] = static_cast<float>(dst[k]);
      }
      return column;
    }, lines);
  } else {
    finish_scales(plan, names, [&](std::size_t) { return std::vector<float>(); }, lines);
  }
  std::vector<Scaler> scalers;
  for (const auto& s : plan.preparation.scales) scalers.emplace_back(s);
  FloatMatrix result(rows, m);
  const auto total = static_cast<std::int64_t>(rows);
  parallel_for((total + kRowBlock - 1) / kRowBlock, [&](std::int64_t b) {
    std::vector<double> raw(nc), out(nc), dst(m);
    const std::int64_t end = std::min(total, (b + 1) * kRowBlock);
    for (std::int64_t r = b * kRowBlock; r < end; ++r) {
      row_values(static_cast<std::size_t>(r), raw, out, dst.data());
      float* o = result.data() + static_cast<std::size_t>(r) * m;
      for (std::size_t k = 0; k < m; ++k) o[k] = static_cast<float>(scalers[k](dst[k]));
    }
  }, 2);
  return result;
}

}  // namespace

FloatMatrix prepare(PreparationPlan& plan, const Matrix<float>& values, const ChannelNames& names,
                    std::vector<std::string>* lines) {
  return prepare_const(plan, values, names, lines);
}

FloatMatrix prepare(PreparationPlan& plan, const Matrix<double>& values, const ChannelNames& names,
                    std::vector<std::string>* lines) {
  return prepare_const(plan, values, names, lines);
}

FloatMatrix prepare(PreparationPlan& plan, FloatMatrix&& values, const ChannelNames& names,
                    std::vector<std::string>* lines) {
  check_shape(plan, values.cols(), names);
  // A channel embedded twice cannot be scaled in place.
  std::vector<std::size_t> sorted = plan.columns;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    FloatMatrix result = prepare_const(plan, values, names, lines);
    values = FloatMatrix();
    return result;
  }
  std::optional<Compensation> comp;
  if (plan.preparation.spillover) comp.emplace(*plan.preparation.spillover, names.names);
  check_finite(values, checked_columns(plan, comp), names);
  const std::size_t rows = values.rows(), cols = values.cols(), m = plan.columns.size();
  if (comp) comp->apply(values);
  finish_scales(plan, names, [&](std::size_t k) {
    std::vector<float> column(rows);
    for (std::size_t r = 0; r < rows; ++r) column[r] = values(r, plan.columns[k]);
    return column;
  }, lines);
  std::vector<Scaler> scalers;
  bool all_linear = true;
  for (const auto& s : plan.preparation.scales) {
    scalers.emplace_back(s);
    all_linear = all_linear && s.kind == ScaleKind::linear;
  }
  const auto total = static_cast<std::int64_t>(rows);
  if (!all_linear) {
    parallel_for((total + kRowBlock - 1) / kRowBlock, [&](std::int64_t b) {
      const std::int64_t end = std::min(total, (b + 1) * kRowBlock);
      for (std::int64_t r = b * kRowBlock; r < end; ++r) {
        float* row = values.data() + static_cast<std::size_t>(r) * cols;
        for (std::size_t k = 0; k < m; ++k) {
          float& v = row[plan.columns[k]];
          v = static_cast<float>(scalers[k](static_cast<double>(v)));
        }
      }
    }, 2);
  }
  bool every_channel_in_order = m == cols;
  for (std::size_t k = 0; every_channel_in_order && k < m; ++k) every_channel_in_order = plan.columns[k] == k;
  if (every_channel_in_order) return std::move(values);
  std::vector<float> v = std::move(values.values());
  values = FloatMatrix();
  // Row r's choices are read out whole before they are written at r * m,
  // which ends no later than row r + 1 begins (m <= cols).
  std::vector<float> row(m);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* src = v.data() + r * cols;
    for (std::size_t k = 0; k < m; ++k) row[k] = src[plan.columns[k]];
    std::copy(row.begin(), row.end(), v.begin() + static_cast<std::ptrdiff_t>(r * m));
  }
  v.resize(rows * m);
  if (v.capacity() / 2 > v.size()) v.shrink_to_fit();
  return FloatMatrix(rows, m, std::move(v));
}

template <class T>
std::vector<bool> channels_far_below_range(const Matrix<T>& values, const std::vector<double>& ranges) {
  const std::size_t cols = values.cols();
  std::vector<double> top(cols, 0.0);
  std::vector<bool> seen(cols, false);
  for (std::size_t r = 0; r < values.rows(); ++r) {
    const T* row = values.data() + r * cols;
    for (std::size_t c = 0; c < cols; ++c) {
      const double v = std::abs(static_cast<double>(row[c]));
      if (std::isfinite(v)) {
        top[c] = std::max(top[c], v);
        seen[c] = true;
      }
    }
  }
  std::vector<bool> far(cols, false);
  for (std::size_t c = 0; c < cols && c < ranges.size(); ++c) {
    far[c] = seen[c] && ranges[c] >= 1000 && top[c] <= ranges[c] / 1000;
  }
  return far;
}

template std::vector<bool> channels_far_below_range<float>(const Matrix<float>&, const std::vector<double>&);
template std::vector<bool> channels_far_below_range<double>(const Matrix<double>&, const std::vector<double>&);

}  // namespace tessel::cytometry
