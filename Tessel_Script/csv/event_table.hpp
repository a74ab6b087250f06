// Streaming reader of event tables: comma-separated text whose first physical
// line is skipped, read in chunks of rows whose columns are typed per chunk.
// The pieces: byte_source (bytes and blocks), csv_records (records and
// fields), field_parsing (what a field holds), column_typing (per-chunk types
// and identifier texts), table_builder (rows to a table, shared with other
// input formats) and shown_text (input texts inside messages).
#pragma once

#include <string>
#include <string_view>

#include "csv/byte_source.hpp"
#include "csv/table_builder.hpp"

namespace tessel_script {

// Reads the event table at `path`. Throws std::runtime_error when the file
// cannot be read and std::invalid_argument for a malformed table, both naming
// the line (and column) at fault.
EventTable read_event_table(const std::string& path, const ReadOptions& options);

// The same rules on bytes from any source (tests, other front ends).
EventTable read_event_table(ByteSource& source, const ReadOptions& options);
EventTable read_event_table_text(std::string_view text, const ReadOptions& options);

}  // namespace tessel_script
