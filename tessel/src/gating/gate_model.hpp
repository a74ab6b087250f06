// The checked content of a gate file, as the evaluation reads it (internal).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <tessel/gating.hpp>

namespace tessel::gating {

// A transformation of the file. Parameters as the standard names them.
struct Transformation {
  enum class Kind { flin, flog, fasinh, logicle, hyperlog, fratio };
  std::string id;
  Kind kind = Kind::flin;
  double T = 0, W = 0, M = 0, A = 0;  // the scales
  double B = 0, C = 0;                // fratio: A (x1 - B) / (x2 - C), with A above
  std::string ratio_numerator, ratio_denominator;  // fratio's two channels
  int line = 0;
};

// A spectrum matrix of the file: rows are fluorochromes, columns detectors.
struct SpectrumMatrix {
  std::string id;
  std::vector<std::string> fluorochromes;
  std::vector<std::string> detectors;
  std::vector<double> values;  // fluorochromes x detectors, row-major
  bool inverted_already = false;
  int line = 0;
};

// One coordinate an event gets for the gates: a channel (or a ratio of two),
// compensated one way, transformed one way. Gates sharing a coordinate share
// its values.
struct Coordinate {
  std::string channel;              // fcs-dimension name; "" for a ratio
  int ratio = -1;                   // index of the fratio transformation of a new-dimension
  std::string compensation;         // "uncompensated", "FCS" or a spectrum matrix id
  int transformation = -1;          // index into transformations, -1 for none
  bool operator==(const Coordinate&) const = default;
};

struct GateSpec {
  enum class Kind { rectangle, polygon, ellipsoid, quadrant, boolean };
  GateInfo info;
  Kind kind = Kind::rectangle;
  int line = 0;
  int parent = -1;                  // index into gates
  std::vector<int> coords;          // index into coordinates, one per dimension
  // rectangle: per dimension, an absent end is open
  std::vector<std::optional<double>> min, max;
  // polygon: vertices, x then y
  std::vector<double> vertices;
  // ellipsoid: mean, inverse covariance (row-major), distance square
  std::vector<double> mean, inverse_covariance;
  double distance_square = 0;
  // quadrant: per dimension (divider), the sorted divider values and the
  // interval index the quadrant covers (number of values <= its location)
  std::vector<std::vector<double>> dividers;
  std::vector<std::size_t> interval;
  // boolean
  enum class Op { op_and, op_or, op_not };
  Op op = Op::op_and;
  std::vector<int> operands;        // index into gates
  std::vector<bool> complement;     // per operand: use-as-complement
};

struct GateFile::Model {
  std::string source;
  std::vector<GateInfo> infos;      // gates()
  std::vector<GateSpec> gates;      // same order
  std::vector<int> order;           // every gate after all it depends on
  std::vector<Transformation> transformations;
  std::vector<SpectrumMatrix> spectra;
  std::vector<Coordinate> coordinates;
  std::unordered_map<std::string, std::size_t> gate_index;
};

}  // namespace tessel::gating
