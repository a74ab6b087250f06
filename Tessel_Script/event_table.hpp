// Streaming reader of event tables: comma-separated text whose first physical
// line is skipped, read in chunks of rows whose columns are typed per chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tessel/matrix.hpp>

#include "options.hpp"

namespace tessel_script {

// Where the bytes of an event table come from. read() fills up to n bytes and
// returns how many it gave, 0 at the end; it throws when the source fails.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t read(char* destination, std::size_t n) = 0;
  // Total bytes when known in advance (0 otherwise); only used to size memory.
  virtual std::size_t size_hint() const { return 0; }
};

struct ReadOptions {
  Layout layout = Layout::cytometry;
  // Rows per chunk; each column's type (whole numbers, reals, booleans, text)
  // is decided per chunk, as the host applications' exports expect.
  std::size_t chunk_rows = 10000;
  // Off for the tool: a missing, not-a-number or infinite measurement fails the
  // read, naming its column and row, because it would wreck the whole layout.
  bool allow_non_finite = false;
};

struct EventTable {
  std::size_t rows = 0;     // data rows
  std::size_t columns = 0;  // fields per data row, identifier column included
  // rows x (columns - 1): every column but the identifier, in file order,
  // booleans as 1 and 0.
  tessel::FloatMatrix measurements;
  // Sequencing layout only: the identifier of every row as it is written back.
  std::vector<std::string> identifiers;
  // Fields of the skipped first line (column names of a typical export).
  std::vector<std::string> first_line;
};

// Reads the event table at `path`. Throws std::runtime_error when the file
// cannot be read and std::invalid_argument for a malformed table, both naming
// the line (and column) at fault.
EventTable read_event_table(const std::string& path, const ReadOptions& options);

// The same rules on bytes from any source (tests, other front ends).
EventTable read_event_table(ByteSource& source, const ReadOptions& options);
EventTable read_event_table_text(std::string_view text, const ReadOptions& options);

}  // namespace tessel_script
