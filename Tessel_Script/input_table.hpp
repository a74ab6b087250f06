// The rows a run works on, read from either kind of input file, and what their
// channels are called.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <tessel/fcs.hpp>
#include <tessel/matrix.hpp>
#include <tessel/preparation.hpp>

#include "channel_selection.hpp"
#include "csv/byte_source.hpp"
#include "csv/event_table.hpp"
#include "options.hpp"

namespace tessel_script {

using tessel::FcsData;

struct InputTable {
  bool fcs = false;
  FcsData fcs_data;       // FCS input: every channel, values as read
  EventTable csv;         // CSV input: the measurement columns, identifiers, first line
  ChannelNames channels;  // one per measurement column or FCS channel
  bool named = false;     // the names come from the file (FCS, or a CSV first line of the table's width)
  std::size_t rows = 0;

  const char* kind() const { return fcs ? "the FCS file" : "the event table"; }

  // The identifiers written back: the CSV ones, or event numbers from 1 for
  // an FCS file in the sequencing layout.
  std::vector<std::string> identifiers(Layout layout) const;

  // The chosen columns, scaled when a cofactor is given.
  tessel::FloatMatrix gather(const std::vector<std::size_t>& columns, std::optional<double> cofactor) const;

  // gather() taking over the values as read where they are single precision
  // (the table then no longer holds them).
  tessel::FloatMatrix take(const std::vector<std::size_t>& columns, std::optional<double> cofactor);

  // The chosen channels prepared by `plan`, taking over the values as read
  // where they are single precision unless `keep`; what the estimates found
  // goes to `out` when given.
  tessel::FloatMatrix prepared(tessel::cytometry::PreparationPlan& plan, bool keep, std::ostream* out);

  // One channel's values as read, for colouring the picture.
  std::vector<float> column(std::size_t c) const;

  // The value of row r, channel c as its text in the event sample.
  std::string value_text(std::size_t r, std::size_t c) const;
};

// The input file opened before anything else is looked at, so that a missing
// or unreadable input is reported as such, whatever else is wrong; its kind is
// known from its first bytes, whatever its name.
class InputReader {
 public:
  // Prints the reader's first progress line on `out`; `stage` is set to where
  // a failure is reported.
  InputReader(const Settings& settings, std::ostream& out, std::string& stage);
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

  bool fcs() const { return fcs_; }
  const char* kind() const { return fcs_ ? "the FCS file" : "the event table"; }

  // Reads the whole table, printing the reader's lines on `out`.
  InputTable read(std::ostream& out);

 private:
  const Settings& settings_;
  std::unique_ptr<FileSource> file_;
  std::string head_;
  bool fcs_ = false;
};

// Gating: only the events `rows` (in order) stay in the table.
void keep_rows(InputTable& input, const std::vector<std::size_t>& rows);

// A CSV table as an FCS data set: its measurement columns become channels,
// named as in its first line ("P<n>" without one), values as read.
FcsData csv_as_fcs(const InputTable& input);

}  // namespace tessel_script
