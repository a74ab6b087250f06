// Reader of cytometry list-mode files in the FCS 2.0, 3.0 and 3.1 formats:
// HEADER offsets, the TEXT keywords and the DATA values of the first data set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tessel/matrix.hpp>

#include "csv/event_table.hpp"  // ByteSource

namespace tessel_script {

// One TEXT keyword as the file spells it (keywords match case-insensitively).
struct FcsKeyword {
  std::string name;
  std::string value;
};

// The first data set of an FCS file.
struct FcsData {
  std::string version;                // "FCS2.0", "FCS3.0" or "FCS3.1"
  std::vector<FcsKeyword> keywords;   // TEXT in file order; a repeated keyword kept once
  std::vector<std::string> names;     // $PnN per channel ("P<n>" where an FCS 2.0 file has none)
  std::vector<std::string> markers;   // $PnS per channel, "" where absent
  std::size_t events = 0;             // rows; event k (1-based) is row k - 1
  // Events x channels, row-major, in file order. Exactly one of the two holds
  // the values: single precision when every channel's values are exact in it
  // (F data; linear integers of at most 24 significant bits), double otherwise
  // (D data; wider or log-amplified integers), so that every value is kept
  // exactly without doubling the memory of the common F files.
  bool double_precision = false;
  tessel::Matrix<float> float_values;
  tessel::Matrix<double> double_values;
  // Things the caller should print: more data sets than the first, padding
  // after the data, keywords given twice, parts of the file not read.
  std::vector<std::string> warnings;

  std::size_t channels() const { return names.size(); }
  double value(std::size_t event, std::size_t channel) const {
    return double_precision ? double_values(event, channel) : static_cast<double>(float_values(event, channel));
  }
  // The value of keyword `name` (any case), nullopt when the TEXT lacks it.
  std::optional<std::string> keyword(std::string_view name) const;
};

// True when `first_bytes` starts with "FCS2.0", "FCS3.0" or "FCS3.1".
bool looks_like_fcs(std::string_view first_bytes);

// True when the file at `path` starts like an FCS file; false when it does not
// or cannot be read (the reader then reports why).
bool is_fcs_file(const std::string& path);

// Reads the first data set of the FCS file at `path`. A regular file is read
// at the segment offsets; anything else (a pipe) front to back, which needs
// TEXT before DATA. Throws std::runtime_error when the file cannot be read
// and std::invalid_argument for a malformed or unsupported file; the message
// names the keyword or offset at fault and its value (escaped).
FcsData read_fcs(const std::string& path);

// The same rules on bytes read front to back from any source; its size_hint(),
// when not 0, is taken as the file's size.
FcsData read_fcs(ByteSource& source);
FcsData read_fcs_bytes(std::string_view bytes);

}  // namespace tessel_script
