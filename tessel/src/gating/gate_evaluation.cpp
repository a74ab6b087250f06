// Which events fall inside which gates. Events are taken in blocks: each block
// gets its coordinates (compensated, transformed) once, then every gate asked
// for in dependency order, so memory stays a block's worth whatever the number
// of events, and each block writes only its own rows of the result.
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <tessel/cytometry.hpp>
#include <tessel/gating.hpp>

#include "gating/gate_model.hpp"
#include "gating/scales.hpp"
#include "system/parallel.hpp"

namespace tessel::gating {
namespace {

constexpr std::size_t block_rows = 4096;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The gates of `which` (all when empty) and every gate they depend on, as a
// flag per gate.
std::vector<bool> needed_gates(const GateFile::Model& m, std::span<const std::size_t> which) {
  std::vector<bool> need(m.gates.size(), which.empty());
  if (which.empty()) return need;
  std::vector<int> todo;
  for (std::size_t g : which) {
    if (g >= m.gates.size()) throw std::out_of_range("gate number " + std::to_string(g) + " is not in the file");
    todo.push_back(static_cast<int>(g));
  }
  while (!todo.empty()) {
    const int g = todo.back();
    todo.pop_back();
    if (need[static_cast<std::size_t>(g)]) continue;
    need[static_cast<std::size_t>(g)] = true;
    const GateSpec& s = m.gates[static_cast<std::size_t>(g)];
    if (s.parent >= 0) todo.push_back(s.parent);
    todo.insert(todo.end(), s.operands.begin(), s.operands.end());
  }
  return need;
}

const SpectrumMatrix* spectrum_of(const GateFile::Model& m, const std::string& id) {
  for (const SpectrumMatrix& s : m.spectra) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// The first gate (in file order) among the needed ones that reads coordinate c.
const GateSpec& first_reader(const GateFile::Model& m, const std::vector<bool>& need, int c) {
  for (std::size_t g = 0; g < m.gates.size(); ++g) {
    if (need[g] && std::find(m.gates[g].coords.begin(), m.gates[g].coords.end(), c) != m.gates[g].coords.end()) {
      return m.gates[g];
    }
  }
  return m.gates.front();
}

std::vector<bool> needed_coordinates(const GateFile::Model& m, const std::vector<bool>& need) {
  std::vector<bool> used(m.coordinates.size(), false);
  for (std::size_t g = 0; g < m.gates.size(); ++g) {
    if (!need[g]) continue;
    for (int c : m.gates[g].coords) used[static_cast<std::size_t>(c)] = true;
  }
  return used;
}

// The data channels one coordinate reads before its compensation.
void channels_of(const GateFile::Model& m, const Coordinate& c, const cytometry::Spillover* spillover,
                 std::vector<std::string>& out) {
  std::vector<std::string> names;
  if (c.ratio >= 0) {
    const Transformation& t = m.transformations[static_cast<std::size_t>(c.ratio)];
    names = {t.ratio_numerator, t.ratio_denominator};
  } else {
    names = {c.channel};
  }
  if (const SpectrumMatrix* s = spectrum_of(m, c.compensation)) {
    std::vector<std::string> raw;
    bool compensated = false;
    for (const std::string& n : names) {
      if (std::find(s->fluorochromes.begin(), s->fluorochromes.end(), n) != s->fluorochromes.end()) {
        compensated = true;
      } else {
        raw.push_back(n);
      }
    }
    names = raw;
    if (compensated) names.insert(names.end(), s->detectors.begin(), s->detectors.end());
  } else if (c.compensation == "FCS" && spillover != nullptr) {
    names.insert(names.end(), spillover->channels.begin(), spillover->channels.end());
  }
  for (std::string& n : names) {
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  }
}

// How one compensation of the file is applied to a block of events.
struct CompensationStep {
  std::string id;
  std::optional<cytometry::Compensation> compensation;  // FCS, or a spectrum matrix to invert
  // A spectrum matrix given already inverted: compensated fluorochrome k =
  // sum over detectors j of raw_j * M(j, k).
  std::vector<std::size_t> detector_columns;
  std::vector<double> matrix;
  const SpectrumMatrix* spectrum = nullptr;
};

// Where a coordinate's input values come from within a block.
struct Source {
  int step = -1;           // -1: the raw block; otherwise compensations[step]'s output
  bool fluorochrome = false;  // an already-inverted matrix's own output column
  std::size_t column = 0;
};

struct Plan {
  std::vector<CompensationStep> steps;
  std::vector<int> coords;                 // coordinates computed, in index order
  std::vector<std::array<Source, 2>> sources;  // per coordinate index (2 for a ratio)
};

Source locate(const GateFile::Model& m, const Events& events, const std::unordered_map<std::string, std::size_t>& columns,
              const Plan& plan, int step, const std::string& channel, const GateSpec& reader) {
  Source src;
  src.step = step;
  if (step >= 0) {
    const CompensationStep& s = plan.steps[static_cast<std::size_t>(step)];
    if (s.spectrum != nullptr) {
      auto f = std::find(s.spectrum->fluorochromes.begin(), s.spectrum->fluorochromes.end(), channel);
      if (f != s.spectrum->fluorochromes.end()) {
        const std::size_t k = static_cast<std::size_t>(f - s.spectrum->fluorochromes.begin());
        if (s.compensation) {
          src.column = s.compensation->columns()[k];
        } else {
          src.fluorochrome = true;
          src.column = k;
        }
        return src;
      }
      src.step = -1;  // not one of the matrix's fluorochromes: the raw values
    }
  }
  auto found = columns.find(channel);
  if (found == columns.end()) {
    std::string have;
    for (std::size_t k = 0; k < events.names.size() && k < 40; ++k) have += (k ? ", " : "") + quoted(events.names[k]);
    if (events.names.size() > 40) have += ", ...";
    throw std::invalid_argument(m.source + ": gate " + quoted(reader.info.id) + " reads the channel " + quoted(channel) +
                                ", which the events do not have (they have " + (have.empty() ? "none" : have) + ")");
  }
  src.column = found->second;
  return src;
}

Plan make_plan(const GateFile::Model& m, const Events& events, const std::vector<bool>& need) {
  Plan plan;
  std::unordered_map<std::string, std::size_t> columns;
  for (std::size_t k = 0; k < events.names.size(); ++k) columns.emplace(events.names[k], k);
  const std::vector<bool> used = needed_coordinates(m, need);
  plan.sources.resize(m.coordinates.size());
  std::unordered_map<std::string, int> step_of;
  for (std::size_t ci = 0; ci < m.coordinates.size(); ++ci) {
    if (!used[ci]) continue;
    const Coordinate& c = m.coordinates[ci];
    const GateSpec& reader = first_reader(m, need, static_cast<int>(ci));
    int step = -1;
    if (c.compensation != "uncompensated") {
      auto known = step_of.find(c.compensation);
      if (known != step_of.end()) {
        step = known->second;
      } else {
        CompensationStep s;
        s.id = c.compensation;
        const std::string context = m.source + ": gate " + quoted(reader.info.id) + ", compensation " + quoted(c.compensation);
        try {
          if (c.compensation == "FCS") {
            if (events.spillover == nullptr) {
              throw std::invalid_argument("the events' file has no spillover matrix to compensate with");
            }
            s.compensation.emplace(*events.spillover, events.names);
          } else {
            s.spectrum = spectrum_of(m, c.compensation);
            if (!s.spectrum->inverted_already) {
              cytometry::Spillover matrix{s.spectrum->detectors, s.spectrum->values};
              s.compensation.emplace(matrix, events.names);
            } else {
              for (const std::string& d : s.spectrum->detectors) {
                auto found = columns.find(d);
                if (found == columns.end()) throw std::invalid_argument("the events have no detector " + quoted(d));
                s.detector_columns.push_back(found->second);
              }
              s.matrix = s.spectrum->values;
            }
          }
        } catch (const std::invalid_argument& e) {
          throw std::invalid_argument(context + ": " + e.what());
        }
        step = static_cast<int>(plan.steps.size());
        step_of.emplace(c.compensation, step);
        plan.steps.push_back(std::move(s));
      }
    }
    if (c.ratio >= 0) {
      const Transformation& t = m.transformations[static_cast<std::size_t>(c.ratio)];
      plan.sources[ci][0] = locate(m, events, columns, plan, step, t.ratio_numerator, reader);
      plan.sources[ci][1] = locate(m, events, columns, plan, step, t.ratio_denominator, reader);
    } else {
      plan.sources[ci][0] = locate(m, events, columns, plan, step, c.channel, reader);
    }
    plan.coords.push_back(static_cast<int>(ci));
  }
  return plan;
}

bool inside_polygon(const std::vector<double>& v, double x, double y) {
  // Crossing rule, a ray towards +x: an edge counts when it spans y with one
  // end above (y' > y) and one not, and crosses the ray right of x. An event on
  // a left or lower edge is inside, on a right or upper edge outside, the
  // same half-open rule as a rectangle's min <= x < max.
  bool inside = false;
  const std::size_t n = v.size() / 2;
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
    const double xi = v[2 * i], yi = v[2 * i + 1], xj = v[2 * j], yj = v[2 * j + 1];
    if ((yi > y) != (yj > y)) {
      const double cross = xi + (y - yi) * (xj - xi) / (yj - yi);
      if (x < cross) inside = !inside;
    }
  }
  return inside;
}

}  // namespace

std::vector<std::string> GateFile::channels(std::span<const std::size_t> which,
                                            const cytometry::Spillover* spillover) const {
  const std::vector<bool> need = needed_gates(*model_, which);
  const std::vector<bool> used = needed_coordinates(*model_, need);
  std::vector<std::string> out;
  for (std::size_t c = 0; c < model_->coordinates.size(); ++c) {
    if (used[c]) channels_of(*model_, model_->coordinates[c], spillover, out);
  }
  return out;
}

bool GateFile::uses_file_spillover(std::span<const std::size_t> which) const {
  const std::vector<bool> need = needed_gates(*model_, which);
  const std::vector<bool> used = needed_coordinates(*model_, need);
  for (std::size_t c = 0; c < model_->coordinates.size(); ++c) {
    if (used[c] && model_->coordinates[c].compensation == "FCS") return true;
  }
  return false;
}

Membership GateFile::evaluate(const Events& events, std::span<const std::size_t> which) const {
  const Model& m = *model_;
  const std::size_t cols = events.names.size();
  if (events.values.size() != events.rows * cols) {
    throw std::invalid_argument("gating: " + std::to_string(events.values.size()) + " values for " +
                                std::to_string(events.rows) + " events of " + std::to_string(cols) + " channels");
  }
  const std::vector<bool> need = needed_gates(m, which);
  const Plan plan = make_plan(m, events, need);
  Membership result;
  result.inside.resize(m.gates.size());
  std::vector<int> order;
  for (int g : m.order) {
    if (need[static_cast<std::size_t>(g)]) {
      order.push_back(g);
      result.inside[static_cast<std::size_t>(g)].assign(events.rows, 0);
    }
  }
  const std::size_t blocks = (events.rows + block_rows - 1) / block_rows;
  const std::size_t n_coords = m.coordinates.size();
  parallel_for(static_cast<std::int64_t>(blocks), [&](std::int64_t b) {
    const std::size_t first = static_cast<std::size_t>(b) * block_rows;
    const std::size_t count = std::min(block_rows, events.rows - first);
    const float* raw = events.values.data() + first * cols;
    // Each compensation's output for this block.
    std::vector<std::vector<float>> compensated(plan.steps.size());
    for (std::size_t s = 0; s < plan.steps.size(); ++s) {
      const CompensationStep& step = plan.steps[s];
      if (step.compensation) {
        compensated[s].assign(raw, raw + count * cols);
        step.compensation->apply(compensated[s].data(), count, cols);
      } else {
        const std::size_t n = step.detector_columns.size();
        compensated[s].assign(count * n, 0.0f);
        for (std::size_t r = 0; r < count; ++r) {
          for (std::size_t k = 0; k < n; ++k) {
            double sum = 0;
            for (std::size_t j = 0; j < n; ++j) sum += raw[r * cols + step.detector_columns[j]] * step.matrix[j * n + k];
            compensated[s][r * n + k] = static_cast<float>(sum);
          }
        }
      }
    }
    const auto value = [&](const Source& src, std::size_t r) -> double {
      if (src.step < 0) return raw[r * cols + src.column];
      const std::vector<float>& block = compensated[static_cast<std::size_t>(src.step)];
      const std::size_t width = src.fluorochrome ? plan.steps[static_cast<std::size_t>(src.step)].detector_columns.size() : cols;
      return block[r * width + src.column];
    };
    std::vector<double> coords(n_coords * count);
    for (int ci : plan.coords) {
      const Coordinate& c = m.coordinates[static_cast<std::size_t>(ci)];
      const auto& src = plan.sources[static_cast<std::size_t>(ci)];
      double* out = coords.data() + static_cast<std::size_t>(ci) * count;
      for (std::size_t r = 0; r < count; ++r) {
        double v;
        if (c.ratio >= 0) {
          const Transformation& t = m.transformations[static_cast<std::size_t>(c.ratio)];
          v = cytometry::fratio(value(src[0], r), value(src[1], r), t.A, t.B, t.C);
        } else {
          v = value(src[0], r);
        }
        if (c.transformation >= 0) v = apply_scale(m.transformations[static_cast<std::size_t>(c.transformation)], v);
        out[r] = v;
      }
    }
    const auto coord = [&](int ci) { return coords.data() + static_cast<std::size_t>(ci) * count; };
    std::vector<double> diff;
    for (int gi : order) {
      const GateSpec& g = m.gates[static_cast<std::size_t>(gi)];
      std::uint8_t* out = result.inside[static_cast<std::size_t>(gi)].data() + first;
      switch (g.kind) {
        case GateSpec::Kind::rectangle:
          for (std::size_t r = 0; r < count; ++r) {
            bool in = true;
            for (std::size_t d = 0; d < g.coords.size() && in; ++d) {
              const double v = coord(g.coords[d])[r];
              if (g.min[d] && !(v >= *g.min[d])) in = false;
              if (g.max[d] && !(v < *g.max[d])) in = false;
            }
            out[r] = in;
          }
          break;
        case GateSpec::Kind::polygon: {
          const double* xs = coord(g.coords[0]);
          const double* ys = coord(g.coords[1]);
          for (std::size_t r = 0; r < count; ++r) {
            out[r] = !std::isnan(xs[r]) && !std::isnan(ys[r]) && inside_polygon(g.vertices, xs[r], ys[r]);
          }
          break;
        }
        case GateSpec::Kind::ellipsoid: {
          const std::size_t n = g.coords.size();
          diff.resize(n);
          for (std::size_t r = 0; r < count; ++r) {
            for (std::size_t d = 0; d < n; ++d) diff[d] = coord(g.coords[d])[r] - g.mean[d];
            double q = 0;
            for (std::size_t i = 0; i < n; ++i) {
              double row = 0;
              for (std::size_t j = 0; j < n; ++j) row += g.inverse_covariance[i * n + j] * diff[j];
              q += diff[i] * row;
            }
            out[r] = q <= g.distance_square;  // false for a not-a-number
          }
          break;
        }
        case GateSpec::Kind::quadrant:
          for (std::size_t r = 0; r < count; ++r) {
            bool in = true;
            for (std::size_t d = 0; d < g.coords.size() && in; ++d) {
              const double v = coord(g.coords[d])[r];
              const auto& cuts = g.dividers[d];
              in = !std::isnan(v) &&
                   static_cast<std::size_t>(std::upper_bound(cuts.begin(), cuts.end(), v) - cuts.begin()) == g.interval[d];
            }
            out[r] = in;
          }
          break;
        case GateSpec::Kind::boolean:
          for (std::size_t r = 0; r < count; ++r) {
            bool in = g.op == GateSpec::Op::op_and;
            for (std::size_t k = 0; k < g.operands.size(); ++k) {
              const bool member =
                  (result.inside[static_cast<std::size_t>(g.operands[k])][first + r] != 0) != g.complement[k];
              if (g.op == GateSpec::Op::op_and) {
                in = in && member;
              } else if (g.op == GateSpec::Op::op_or) {
                in = in || member;
              } else {
                in = !member;
              }
            }
            out[r] = in;
          }
          break;
      }
      if (g.parent >= 0) {
        const std::uint8_t* parent = result.inside[static_cast<std::size_t>(g.parent)].data() + first;
        for (std::size_t r = 0; r < count; ++r) out[r] = out[r] & parent[r];
      }
    }
  });
  return result;
}

}  // namespace tessel::gating
