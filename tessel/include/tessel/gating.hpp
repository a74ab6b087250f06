// Gates from Gating-ML 2.0 files, and which events fall inside them.
//
// A gate file is read whole, checked whole (every element known, every
// reference resolved, no cycles) and then applied to any number of event
// tables. Gate coordinates are in the space of each dimension's
// transformation, after its compensation: an event's value is compensated,
// then transformed, then compared with the gate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <tessel/cytometry.hpp>

namespace tessel::gating {

// A gate file that cannot be used: malformed XML, an element or attribute this
// reader does not know, a bad number, a reference to nothing, a cycle. The
// message names the element (with its id where it has one) and its line.
class gate_file_error : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// One gate as it is counted. Every gate element is one; a QuadrantGate is not,
// but each of its Quadrant elements is, under its own id.
struct GateInfo {
  std::string id;
  std::string parent_id;  // "" for a gate applied to all events
  std::string kind;       // the element: "RectangleGate", "PolygonGate", "EllipsoidGate", "Quadrant", "BooleanGate"
};

// Events to gate: `rows` x names.size() single-precision values, row-major,
// one name per column (channel names as the gate file spells them, compared
// exactly).
struct Events {
  std::span<const float> values;
  std::size_t rows = 0;
  std::vector<std::string> names;
  // The spillover matrix of the events' own file, used where a gate says
  // compensation-ref="FCS"; absent when the file has none (such a gate is
  // then refused).
  const cytometry::Spillover* spillover = nullptr;
};

// Which events are inside which gates: inside[g][r] is 1 when event r is
// inside gate g of GateFile::gates() and inside all of g's ancestors, else 0.
// A gate not asked for (and not needed by one asked for) has an empty vector.
struct Membership {
  std::vector<std::vector<std::uint8_t>> inside;
};

// The largest gate file read, in bytes.
inline constexpr std::size_t max_gate_file_bytes = std::size_t{64} << 20;

class GateFile {
 public:
  // Reads Gating-ML 2.0 text. `source` names it in messages (e.g. the path).
  // Throws gate_file_error for anything it cannot use; never skips an element
  // (a data-type:custom_info element, whose content is free by the standard's
  // own rule, is the one exception).
  static GateFile parse(std::string_view text, const std::string& source = "the gate file");

  // Reads the file at `path` (at most max_gate_file_bytes). Throws
  // std::runtime_error when it cannot be read, gate_file_error as parse().
  static GateFile read(const std::string& path);

  // Every gate, in the order of the file (a QuadrantGate's quadrants in their
  // order, where the QuadrantGate stands).
  const std::vector<GateInfo>& gates() const;

  // Position of the gate with this id in gates(), nullopt when there is none.
  std::optional<std::size_t> find(std::string_view id) const;

  // Names of the data columns the gates in `which` (all when empty) and the
  // gates they depend on read: their dimensions, the inputs of their ratio
  // transformations, the detectors of their spectrum matrices and, where they
  // use compensation-ref="FCS", the channels of `spillover`. Each once, in
  // first use order.
  std::vector<std::string> channels(std::span<const std::size_t> which = {},
                                    const cytometry::Spillover* spillover = nullptr) const;

  // True when a gate in `which` (all when empty), or one it depends on, uses
  // the events' own spillover matrix.
  bool uses_file_spillover(std::span<const std::size_t> which = {}) const;

  // Membership of every event in the gates of `which` (all when empty). Throws
  // std::invalid_argument naming the gate and the channel when a channel is
  // not among events.names, when compensation-ref="FCS" meets events without a
  // spillover matrix, or when a compensation cannot be built. Values that are
  // not numbers are inside no gate that reads them. Runs on the library's
  // threads; the result does not depend on their number.
  Membership evaluate(const Events& events, std::span<const std::size_t> which = {}) const;

  struct Model;  // the checked gates (internal)

 private:
  explicit GateFile(std::shared_ptr<const Model> model) : model_(std::move(model)) {}
  std::shared_ptr<const Model> model_;
};

}  // namespace tessel::gating
