// Rows of a comma-separated table gathered into blocks of about 1 MB before
// they go to the file, so a table of millions of rows costs few writes and
// little memory.
#pragma once

#include <string>
#include <string_view>

#include <tessel/output_file.hpp>

namespace tessel_script {

class CsvRowWriter {
 public:
  explicit CsvRowWriter(tessel::OutputFile& file) : file_(file) { buffer_.reserve(block_size); }
  CsvRowWriter(const CsvRowWriter&) = delete;
  CsvRowWriter& operator=(const CsvRowWriter&) = delete;

  // One field's text as it stands (quote it first with csv_field when it may
  // hold a comma, quote or line end); a comma goes before every field but a
  // row's first.
  void field(std::string_view text) {
    if (!at_row_start_) buffer_ += ',';
    buffer_ += text;
    at_row_start_ = false;
  }
  // Ends the row with CR LF; a full block goes to the file.
  void end_row() {
    buffer_ += "\r\n";
    at_row_start_ = true;
    if (buffer_.size() >= block_size) flush();
  }
  // What is gathered goes to the file (call it once the last row is ended).
  void flush() {
    file_.write(buffer_);
    buffer_.clear();
  }

 private:
  static constexpr std::size_t block_size = std::size_t{1} << 20;
  tessel::OutputFile& file_;
  std::string buffer_;
  bool at_row_start_ = true;
};

}  // namespace tessel_script
