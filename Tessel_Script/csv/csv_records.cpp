#include "csv/csv_records.hpp"

#include <cstring>
#include <stdexcept>

namespace tessel_script {
namespace {

bool is_blank_text(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t') return false;
  }
  return true;
}

}  // namespace

std::string CsvRecordReader::skip_first_line() {
  std::string text;
  for (;;) {
    const char* b = block_.data();
    std::size_t k = block_.pos();
    while (k < block_.end() && b[k] != '\n' && b[k] != '\r') ++k;
    text.append(b + block_.pos(), k - block_.pos());
    block_.consume_to(k);
    if (k < block_.end()) break;
    if (!block_.fill()) return text;
  }
  if (block_.data()[block_.pos()] == '\r') {
    block_.consume_to(block_.pos() + 1);
    if (block_.pos() == block_.end()) block_.fill();
    if (block_.pos() < block_.end() && block_.data()[block_.pos()] == '\n') block_.consume_to(block_.pos() + 1);
  } else {
    block_.consume_to(block_.pos() + 1);
  }
  line_ = 2;
  return text;
}

bool CsvRecordReader::next(std::vector<std::string_view>& fields) {
  for (;;) {
    while (block_.pos() == block_.end()) {
      if (!block_.fill()) return false;
    }
    std::size_t stop = 0;
    while (!parse_record(stop)) {
      // At the end of the input a record can only fail for an unclosed quote.
      if (!block_.fill() && !parse_record(stop)) throw std::invalid_argument(unclosed_quote_message());
      if (block_.exhausted()) break;
    }
    record_line_ = line_;
    line_ += 1 + line_ends_inside_quotes(block_.pos(), stop);
    record_start_ = block_.pos();
    block_.consume_to(stop);
    fields.clear();
    const char* record = block_.data() + record_start_;
    for (const Piece& p : pieces_) {
      const bool scratch = (p.length & in_scratch_bit) != 0;
      fields.emplace_back((scratch ? scratch_.data() : record) + p.offset, p.length & ~in_scratch_bit);
    }
    if (fields.size() == 1 && !quoted_ && is_blank_text(fields[0])) continue;
    return true;
  }
}

void CsvRecordReader::add_piece(bool in_scratch, std::size_t offset, std::size_t length) {
  const std::size_t from = in_scratch ? offset : offset - block_.pos();
  if (from + length > max_record_bytes) {
    throw std::invalid_argument("the record that starts on line " + std::to_string(line_) +
                                " is longer than 2 GB; no event table holds such a row");
  }
  pieces_.push_back({static_cast<std::uint32_t>(from),
                     static_cast<std::uint32_t>(length) | (in_scratch ? in_scratch_bit : 0u)});
}

std::string CsvRecordReader::unclosed_quote_message() const {
  return "a quoted field that starts on line " + std::to_string(line_) +
         " is not closed before the end of the file";
}

// Line ends inside quoted fields of the record [from, to), its own line end
// excluded, so that later records report their physical line.
std::size_t CsvRecordReader::line_ends_inside_quotes(std::size_t from, std::size_t to) const {
  if (!quoted_) return 0;
  const char* b = block_.data();
  std::size_t count = 0;
  for (std::size_t k = from; k + terminator_ < to; ++k) {
    char c = b[k];
    if (c == '\n' || (c == '\r' && b[k + 1] != '\n')) ++count;
  }
  return count;
}

// Parses the record starting at the block's position. Returns false when the
// block ends before the record does and more input may follow (or a quote is
// unclosed).
bool CsvRecordReader::parse_record(std::size_t& stop) {
  pieces_.clear();
  scratch_.clear();
  quoted_ = false;
  const char* b = block_.data();
  const std::size_t end = block_.end();
  const bool eof = block_.exhausted();
  std::size_t p = block_.pos();
  for (;;) {
    if (p < end && b[p] == '"') {
      quoted_ = true;
      if (!parse_quoted(p)) return false;
    } else {
      std::size_t k = p;
      while (k < end) {
        char c = b[k];
        if (c == ',' || c == '\n' || c == '\r') break;
        ++k;
      }
      if (k == end && !eof) return false;
      add_piece(false, p, k - p);
      p = k;
    }
    // p is at the field's delimiter or the end of the input.
    if (p == end) {
      if (!eof) return false;
      stop = p;
      terminator_ = 0;
      return true;
    }
    char c = b[p];
    if (c == ',') {
      ++p;
      continue;
    }
    if (c == '\r') {
      if (p + 1 == end && !eof) return false;
      stop = (p + 1 < end && b[p + 1] == '\n') ? p + 2 : p + 1;
    } else {
      stop = p + 1;
    }
    terminator_ = stop - p;
    return true;
  }
}

// A field that opens with a quote: text up to the closing quote with doubled
// quotes standing for one, then any text up to the delimiter. On success p is
// at the delimiter (or the end of the input).
bool CsvRecordReader::parse_quoted(std::size_t& p) {
  const char* b = block_.data();
  const std::size_t end = block_.end();
  const bool eof = block_.exhausted();
  std::size_t q = p + 1;
  std::size_t scratch_start = scratch_.size();
  bool copied = false;
  for (;;) {
    const void* hit = std::memchr(b + q, '"', end - q);
    if (hit == nullptr) return false;
    std::size_t k = static_cast<std::size_t>(static_cast<const char*>(hit) - b);
    if (k + 1 == end && !eof) return false;
    if (k + 1 < end && b[k + 1] == '"') {
      scratch_.append(b + q, k + 1 - q);
      copied = true;
      q = k + 2;
      continue;
    }
    std::size_t after = k + 1;
    std::size_t t = after;
    while (t < end && b[t] != ',' && b[t] != '\n' && b[t] != '\r') ++t;
    if (t == end && !eof) return false;
    if (!copied && t == after) {
      add_piece(false, q, k - q);
    } else {
      scratch_.append(b + q, k - q);
      scratch_.append(b + after, t - after);
      add_piece(true, scratch_start, scratch_.size() - scratch_start);
    }
    p = t;
    return true;
  }
}

std::vector<std::string> split_csv_line(const std::string& line) {
  TextSource source(line);
  CsvRecordReader reader(source);
  std::vector<std::string_view> fields;
  std::vector<std::string> names;
  try {
    if (reader.next(fields)) names.assign(fields.begin(), fields.end());
  } catch (const std::invalid_argument&) {
    // An unbalanced quote on the first line only costs the column names.
  }
  return names;
}

std::size_t count_csv_fields(std::string_view line) {
  // The first record only: it ends at an unquoted line end.
  std::size_t fields = 1;
  bool at_field_start = true;
  for (std::size_t p = 0; p < line.size(); ++p) {
    const char c = line[p];
    if (at_field_start && c == '"') {
      // Up to the closing quote; a doubled quote stands for one.
      for (++p;; ++p) {
        if (p >= line.size()) return 0;  // unclosed: no names
        if (line[p] == '"') {
          if (p + 1 < line.size() && line[p + 1] == '"') {
            ++p;
            continue;
          }
          break;
        }
      }
      at_field_start = false;
      continue;
    }
    if (c == ',') {
      ++fields;
      at_field_start = true;
    } else if (c == '\n' || c == '\r') {
      break;
    } else {
      at_field_start = false;
    }
  }
  // A line of blanks only is a blank record, which gives no names.
  if (fields == 1 && line.find_first_not_of(" \t") == std::string_view::npos) return 0;
  return fields;
}

}  // namespace tessel_script
