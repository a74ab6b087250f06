// How the DATA segment of an FCS data set lays out its values: list mode,
// each channel's value type (the file's $DATATYPE, or its own $PnDATATYPE),
// width, bits kept, amplification, and the byte order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fcs/fcs_text.hpp"

namespace tessel::fcs {

enum class ValueType { f32, f64, integer };

struct ChannelLayout {
  ValueType type = ValueType::f32;
  unsigned bytes = 0;           // per value
  std::uint64_t mask = 0;       // integer data: bits kept
  double log_decades = 0;       // $PnE f1: 0 for linear values
  double log_offset = 1;        // $PnE f2
  double range = 0;             // $PnR
};

struct DataLayout {
  std::size_t channel_count = 0;   // $PAR
  ValueType file_type = ValueType::f32;  // $DATATYPE
  std::vector<ChannelLayout> channels;
  bool little = true;              // byte order of every value
  bool needs_double = false;       // some value is not exact in single precision
  std::size_t bytes_per_event = 0;
  // Every channel stores values of this one type (the common case, read
  // straight into the value store); integer when the types differ.
  ValueType common_type = ValueType::integer;
  bool uniform = false;
};

// The mode, value type, byte order and channel count TEXT gives for
// `version` ("FCS3.2" may leave out $MODE). Throws std::invalid_argument
// naming the keyword at fault.
DataLayout data_format(const Text& text, const std::string& version);

// Each channel's type, width, bits kept and amplification, into `layout`;
// adds a warning for amplification that floating-point channels ignore.
void add_channel_layouts(const Text& text, DataLayout& layout, std::vector<std::string>& warnings);

std::string channel_keyword(std::size_t channel, const char* suffix);

}  // namespace tessel::fcs
