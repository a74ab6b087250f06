// Builds an event table from rows, whatever format they come from: the text
// fields of a comma-separated file, or the numbers of a binary format. Rows
// are gathered in chunks whose columns are typed per chunk; the builder splits
// off the identifier column by the layout, keeps the measurements in single
// precision and refuses a measurement that cannot be embedded, naming its
// column and row.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tessel/matrix.hpp>

#include "csv/column_typing.hpp"
#include "options.hpp"

namespace tessel_script {

struct ReadOptions {
  Layout layout = Layout::cytometry;
  // Rows per chunk; each column's type (whole numbers, reals, booleans, text)
  // is decided per chunk, as the host applications' exports expect.
  std::size_t chunk_rows = 10000;
  // Off for the tool: a missing, not-a-number or infinite measurement fails the
  // read, naming its column and row, because it would wreck the whole layout.
  bool allow_non_finite = false;
  // Called with the number of data rows once the table's end is reached,
  // before its column names are split or its values handed on: a caller that
  // cannot use so few rows (an embedding) throws there. Not called for a table
  // of the identifier column alone, which has nothing to embed.
  std::function<void(std::size_t rows)> check_rows;
};

struct EventTable {
  std::size_t rows = 0;     // data rows
  std::size_t columns = 0;  // fields per data row, identifier column included
  // rows x (columns - 1): every column but the identifier, in file order,
  // booleans as 1 and 0.
  tessel::FloatMatrix measurements;
  // Sequencing layout only: the identifier of every row as it is written back.
  std::vector<std::string> identifiers;
  // Fields of the skipped first line (column names of a typical export) when
  // it has one per column; empty otherwise.
  std::vector<std::string> first_line;
};

// Throws std::invalid_argument when the options cannot build a table
// (chunk_rows of 0); front ends call it before they open their input.
void check_read_options(const ReadOptions& options);

class TableBuilder {
 public:
  // `names` are the source's column names (a text table's first line), kept
  // as EventTable::first_line and shown in messages when there is one per
  // column. Throws as check_read_options does.
  TableBuilder(const ReadOptions& options, std::vector<std::string> names);

  // A text table's first line, kept as its text: it is split into names only
  // when it has as many fields as the table has columns (a header of millions
  // of fields beside a narrow table costs its text, not millions of names).
  void set_first_line(std::string text);

  // A row of field texts. The first row sets the number of columns; a shorter
  // row reads its missing fields as not-a-number, a longer one is refused.
  // `line` is the physical line the row starts on, for messages.
  void add_row(const std::vector<std::string_view>& fields, std::size_t line);

  // A row of numbers, exactly `count` of them: whole values within 64 bits
  // type as whole numbers, others as reals, NaN as a missing value. Messages
  // name the data row only. The first row (of either kind) sets the number of
  // columns; every number row must have that many.
  void add_number_row(const double* values, std::size_t count);

  // Room for about `rows` rows, so that a large table is not copied as it
  // grows. Only has an effect after the first row.
  void expect_rows(std::size_t rows);

  // The table. Throws std::invalid_argument when no row was added.
  EventTable finish();

 private:
  void start(std::size_t columns);
  void end_chunk();
  void add_measurement(const Field& f, std::string_view text, std::size_t j, std::size_t line);
  std::string column_text(std::size_t j);
  void split_first_line();
  [[noreturn]] void refuse_measurement(const Field& f, std::string_view text, std::size_t j, std::size_t line);

  const ReadOptions options_;
  EventTable table_;
  std::size_t id_column_ = 0;
  bool keep_identifiers_ = false;
  std::vector<ChunkFlags> flags_;
  std::vector<ColumnType> joined_;
  std::vector<float> values_;
  IdentifierColumn identifiers_;
  std::size_t chunk_rows_ = 0;
  std::string first_line_text_;
  bool first_line_pending_ = false;
};

}  // namespace tessel_script
