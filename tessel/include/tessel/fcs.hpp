// Cytometry list-mode files in the FCS formats 2.0, 3.0, 3.1 and 3.2: the
// reader of a file's first data set (HEADER offsets, TEXT keywords, DATA
// values) and the writer of a data set with layout channels appended.
// The command-line tool and the Python and R packages all read FCS here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tessel/byte_source.hpp>
#include <tessel/matrix.hpp>
#include <tessel/output_file.hpp>

namespace tessel {

// One TEXT keyword as the file spells it (keywords match case-insensitively).
struct FcsKeyword {
  std::string name;
  std::string value;
};

// The first data set of an FCS file.
struct FcsData {
  std::string version;                // "FCS2.0", "FCS3.0", "FCS3.1" or "FCS3.2"
  std::vector<FcsKeyword> keywords;   // TEXT in file order; a repeated keyword kept once
  std::vector<std::string> names;     // $PnN per channel ("P<n>" where an FCS 2.0 file has none)
  std::vector<std::string> markers;   // $PnS per channel, "" where absent
  std::size_t events = 0;             // rows; event k (1-based) is row k - 1
  // Events x channels, row-major, in file order. Exactly one of the two holds
  // the values: single precision when every channel's values are exact in it
  // (F data; linear integers of at most 24 significant bits), double otherwise
  // (D data; wider or log-amplified integers), so that every value is kept
  // exactly without doubling the memory of the common F files. A
  // log-amplified integer channel holds its linear values
  // (10^(decades * raw / range) * offset).
  bool double_precision = false;
  Matrix<float> float_values;
  Matrix<double> double_values;
  // Things the caller should print: more data sets than the first, padding
  // after the data, keywords given twice, empty values, parts not read.
  std::vector<std::string> warnings;

  std::size_t channels() const { return names.size(); }
  double value(std::size_t event, std::size_t channel) const {
    return double_precision ? double_values(event, channel) : static_cast<double>(float_values(event, channel));
  }
  // The value of keyword `name` (any case), nullopt when the TEXT lacks it.
  std::optional<std::string> keyword(std::string_view name) const;
};

// Each channel's $PnR as a number, 0 where it is missing or not a positive
// finite number.
std::vector<double> channel_ranges(const FcsData& data);

// True when `first_bytes` starts with "FCS2.0", "FCS3.0", "FCS3.1" or "FCS3.2".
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

// What an FCS output says about how it was made, beside its data.
struct FcsProvenance {
  // $LAST_MODIFIER: the program that wrote the file ("Tessel_Script 0.5.4").
  std::string modifier;
  // $LAST_MODIFIED: this time (UTC) when given; otherwise the time in the
  // environment's SOURCE_DATE_EPOCH when it holds one (reproducible builds
  // and tests), else now.
  std::optional<std::time_t> modified_at;
  // Keywords of the writer's own (its version, seed, parameters, channels,
  // preparation), written after the standard ones; each replaces an original
  // keyword of the same name (any case).
  std::vector<FcsKeyword> keywords;
};

// Writes `original` with one more channel per column of `layout` (named by
// `names`, e.g. embedding_column_names) to `path` as FCS 3.1, list mode,
// little-endian. The original channels keep their values and their keywords
// ($PnN, $PnS, $PnR and the rest); a log-amplified integer channel is written
// with the linear values it was read as, so its $PnE becomes 0,0 and its $PnR
// the top of the linear scale. The layout channels get a $PnR covering their
// values. $DATATYPE is F (32-bit floats) when every original value is exact
// in single precision, which holds for F data and linear integers up to
// 2^24; otherwise D, so no value is rounded. The original TEXT keywords are
// kept, apart from those that describe the old layout of the bytes (offsets,
// $PAR, $TOT, $DATATYPE, $BYTEORD, $MODE, $NEXTDATA and each channel's $PnB,
// $PnE and $PnDATATYPE), channel keywords past the original channels and the
// modification keywords, which are written anew: $ORIGINALITY (Appended, or
// DataModified when a channel was linearised, never less than the
// original's), $LAST_MODIFIER and $LAST_MODIFIED from `provenance`, then its
// keywords. Offsets past the HEADER's 8 digits are given as 0 there and in
// TEXT only. The file is written atomically (OutputFile). Throws
// std::invalid_argument when the sizes disagree or a new name is already a
// channel's name, and std::runtime_error when the file cannot be written.
void write_fcs(const std::string& path, const FcsData& original, const std::vector<std::string>& names,
               const FloatMatrix& layout, const FcsProvenance& provenance = {});

// The same bytes into `file`, left for the caller to commit with a run's other
// outputs (every check comes before the first byte is written).
void write_fcs(OutputFile& file, const FcsData& original, const std::vector<std::string>& names,
               const FloatMatrix& layout, const FcsProvenance& provenance = {});

}  // namespace tessel
