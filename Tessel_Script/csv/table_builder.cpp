#include "csv/table_builder.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include <tessel/huge_pages.hpp>
#include <tessel/number_text.hpp>

#include "csv/csv_records.hpp"
#include "shown_text.hpp"

namespace tessel_script {

void check_read_options(const ReadOptions& options) {
  if (options.chunk_rows == 0) throw std::invalid_argument("chunk_rows must be at least 1");
}

TableBuilder::TableBuilder(const ReadOptions& options, std::vector<std::string> names) : options_(options) {
  check_read_options(options);
  table_.first_line = std::move(names);
}

void TableBuilder::set_first_line(std::string text) {
  first_line_text_ = std::move(text);
  first_line_pending_ = true;
  table_.first_line.clear();
}

void TableBuilder::split_first_line() {
  if (!first_line_pending_) return;
  first_line_pending_ = false;
  if (count_csv_fields(first_line_text_) == table_.columns) table_.first_line = split_csv_line(first_line_text_);
  first_line_text_ = std::string();
}

void TableBuilder::start(std::size_t columns) {
  table_.columns = columns;
  id_column_ = options_.layout == Layout::sequencing ? 0 : columns - 1;
  keep_identifiers_ = options_.layout == Layout::sequencing;
  flags_.assign(columns, {});
  joined_.assign(columns, ColumnType::none);
}

inline void TableBuilder::add_measurement(const Field& f, std::string_view text, std::size_t j, std::size_t line) {
  const float value = static_cast<float>(f.real);
  if (f.kind == FieldKind::text || flags_[j].mixed() || (!options_.allow_non_finite && !std::isfinite(value))) {
    refuse_measurement(f, text, j, line);
  }
  values_.push_back(value);
}

void TableBuilder::add_row(const std::vector<std::string_view>& fields, std::size_t line) {
  if (table_.columns == 0) start(fields.size());
  if (fields.size() > table_.columns) {
    throw std::invalid_argument("line " + std::to_string(line) + " of the event table has " +
                                std::to_string(fields.size()) + " fields, but the first data row has " +
                                std::to_string(table_.columns));
  }
  ++table_.rows;
  ++chunk_rows_;
  for (std::size_t j = 0; j < table_.columns; ++j) {
    std::string_view text = j < fields.size() ? std::string_view(fields[j]) : std::string_view();
    const Field f = parse_field(text);
    flags_[j].note(f.kind);
    if (j == id_column_) {
      if (keep_identifiers_) identifiers_.add(f, text);
      continue;
    }
    add_measurement(f, text, j, line);
  }
  if (chunk_rows_ == options_.chunk_rows) end_chunk();
}

void TableBuilder::add_number_row(const double* values, std::size_t count) {
  if (table_.columns == 0) start(count);
  if (count != table_.columns) {
    throw std::invalid_argument("data row " + std::to_string(table_.rows + 1) + " of the event table has " +
                                std::to_string(count) + " values, but the first data row has " +
                                std::to_string(table_.columns));
  }
  ++table_.rows;
  ++chunk_rows_;
  for (std::size_t j = 0; j < count; ++j) {
    const double v = values[j];
    Field f;
    f.real = v;
    if (std::isnan(v)) {
      f.kind = FieldKind::missing;
    } else if (v == std::trunc(v) && v >= -0x1p63 && v < 0x1p63) {
      f.kind = FieldKind::integer;
      f.integer = static_cast<std::int64_t>(v);
    } else {
      f.kind = FieldKind::real;
    }
    flags_[j].note(f.kind);
    if (j == id_column_) {
      if (keep_identifiers_) identifiers_.add(f, std::string_view());
      continue;
    }
    const float value = static_cast<float>(v);
    if (!options_.allow_non_finite && !std::isfinite(value)) {
      refuse_measurement(f, tessel::format_double(v), j, 0);
    }
    values_.push_back(value);
  }
  if (chunk_rows_ == options_.chunk_rows) end_chunk();
}

void TableBuilder::expect_rows(std::size_t rows) {
  if (table_.columns < 2) return;
  values_.reserve(rows * (table_.columns - 1));
  // Large pages for a large table: one fault per 2 MB instead of per 4 kB.
  tessel::advise_huge_pages(values_.data(), values_.capacity() * sizeof(float));
}

EventTable TableBuilder::finish() {
  end_chunk();
  if (table_.rows == 0) throw std::invalid_argument("the event table holds no data rows after its first line");
  if (options_.check_rows && table_.columns > 1) options_.check_rows(table_.rows);
  split_first_line();
  std::size_t width = table_.columns - 1;
  table_.measurements = tessel::FloatMatrix(table_.rows, width, std::move(values_));
  if (keep_identifiers_) {
    // Identifiers take the table's common type when there is one, else their
    // own column's (each value then keeps its chunk's form).
    const ColumnType common = common_type(joined_);
    table_.identifiers = identifiers_.texts(common != ColumnType::object ? common : joined_[id_column_]);
  }
  return std::move(table_);
}

// Settles the chunk's column types; identifiers take the form their chunk gives them.
void TableBuilder::end_chunk() {
  if (chunk_rows_ == 0) return;
  for (std::size_t j = 0; j < table_.columns; ++j) {
    joined_[j] = join(joined_[j], flags_[j].type());
    if (j == id_column_ && keep_identifiers_) identifiers_.end_chunk(flags_[j]);
    flags_[j] = {};
  }
  chunk_rows_ = 0;
}

std::string TableBuilder::column_text(std::size_t j) {
  split_first_line();
  return "column " + std::to_string(j + 1) + quoted_name(table_.first_line, table_.columns, j);
}

void TableBuilder::refuse_measurement(const Field& f, std::string_view text, std::size_t j, std::size_t line) {
  const bool mixed = flags_[j].mixed();
  std::string where = "data row " + std::to_string(table_.rows);
  if (line > 0) where += " (line " + std::to_string(line) + ")";
  const std::string shown = '"' + shown_text(text, 80) + '"';
  if (f.kind == FieldKind::text) {
    throw std::invalid_argument("measurement " + column_text(j) + " is not numeric: " + where + " holds " + shown);
  }
  if (mixed) {
    throw std::invalid_argument("measurement " + column_text(j) + " mixes booleans and numbers within one chunk of " +
                                std::to_string(options_.chunk_rows) + " rows: " + where + " holds " + shown);
  }
  // An infinite value is one written as such ("inf", "-Infinity"); a number
  // text that only overflows single precision is reported as what it is.
  std::string what = f.kind == FieldKind::missing ? "a missing (not-a-number) value"
                     : std::isnan(f.real)         ? "a not-a-number value"
                     : std::isinf(f.real) && text.find_first_of("nN") != std::string_view::npos
                         ? "an infinite value"
                                                  : "a value beyond single precision";
  throw std::invalid_argument("measurement " + column_text(j) + " holds " + what + " in " + where +
                              "; every measurement must be a finite number");
}

}  // namespace tessel_script
