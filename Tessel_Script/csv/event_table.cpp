#include "csv/event_table.hpp"

#include <algorithm>
#include <vector>

#include "csv/csv_records.hpp"

namespace tessel_script {

EventTable read_event_table(ByteSource& source, const ReadOptions& options) {
  check_read_options(options);
  CsvRecordReader reader(source);
  TableBuilder builder(options, {});
  builder.set_first_line(reader.skip_first_line());
  std::vector<std::string_view> fields;
  const std::size_t total = source.size_hint();
  std::size_t rows = 0;
  while (reader.next(fields)) {
    builder.add_row(fields, reader.record_line());
    if (++rows == 64 && total > 0) {
      // Estimate the row count from the first rows' bytes, generously: room
      // that is never written costs address space, not memory, while growing
      // a large table copies it. A row holds at least one byte per field.
      double estimate = static_cast<double>(total) / static_cast<double>(reader.consumed()) * 1.5 *
                        static_cast<double>(rows);
      builder.expect_rows(std::min(static_cast<std::size_t>(estimate) + options.chunk_rows,
                                   total / std::max<std::size_t>(fields.size(), 1) + 1));
    }
  }
  return builder.finish();
}

EventTable read_event_table(const std::string& path, const ReadOptions& options) {
  FileSource source(path);
  return read_event_table(source, options);
}

EventTable read_event_table_text(std::string_view text, const ReadOptions& options) {
  TextSource source(text);
  return read_event_table(source, options);
}

}  // namespace tessel_script
