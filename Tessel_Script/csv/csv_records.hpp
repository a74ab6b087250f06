// Comma-separated records: fields split at commas, a field may be enclosed in
// double quotes (a doubled quote stands for one, commas and line ends inside
// are kept), records end at LF, CR LF or a lone CR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "csv/byte_source.hpp"

namespace tessel_script {

// Splits a byte stream into records of fields. Only the current record and
// one block of input are held; a record longer than the block grows the block.
class CsvRecordReader {
 public:
  explicit CsvRecordReader(ByteSource& source) : block_(source) {}

  // Consumes the first physical line (up to LF, CR LF or a lone CR, quotes not
  // considered) and returns its text. Call it first or not at all.
  std::string skip_first_line();

  // The next record that is not blank (one unquoted field of blanks and tabs
  // only); false at the end of the input. The fields stay valid until the next
  // call. Throws std::invalid_argument naming the line where a quoted field
  // opens that is not closed before the end of the input.
  bool next(std::vector<std::string_view>& fields);

  // Bytes of input consumed so far.
  std::size_t consumed() const { return block_.consumed(); }

  // Physical line (1-based) on which the last record returned by next() starts.
  std::size_t record_line() const { return record_line_; }

 private:
  // Where one field's text lies: 8 bytes a field, so a record of millions of
  // short fields costs little beyond its text. Offsets count from the
  // record's start in the block, or from the start of the scratch text; a
  // record is at most max_record_bytes long.
  struct Piece {
    std::uint32_t offset;
    std::uint32_t length;  // top bit: the text is in scratch_
  };
  static constexpr std::size_t max_record_bytes = (std::size_t{1} << 31) - 1;
  static constexpr std::uint32_t in_scratch_bit = std::uint32_t{1} << 31;
  void add_piece(bool in_scratch, std::size_t offset, std::size_t length);

  std::string unclosed_quote_message() const;
  std::size_t line_ends_inside_quotes(std::size_t from, std::size_t to) const;
  bool parse_record(std::size_t& stop);
  bool parse_quoted(std::size_t& p);

  ByteBlock block_;
  std::size_t line_ = 1;
  std::size_t record_line_ = 0;
  std::size_t record_start_ = 0;  // where the last record returned starts in the block
  std::vector<Piece> pieces_;
  std::string scratch_;
  bool quoted_ = false;
  std::size_t terminator_ = 0;  // length of the parsed record's line end
};

// The fields of the first record of `line` (a table's first line, split into
// column names). An unclosed quote gives no names rather than an error.
std::vector<std::string> split_csv_line(const std::string& line);

// How many fields split_csv_line gives `line` (0 where it gives none), counted
// without making them.
std::size_t count_csv_fields(std::string_view line);

}  // namespace tessel_script
