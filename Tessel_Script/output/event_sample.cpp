#include "output/event_sample.hpp"

#include "output/csv_rows.hpp"
#include "output/embedding_table.hpp"

namespace tessel_script {

void write_event_sample(tessel::OutputFile& file, const std::string& input_path, const InputTable& input,
                        const std::vector<std::size_t>& selected, const std::vector<std::size_t>& rows) {
  std::string source = input_path;
  const std::size_t slash = source.find_last_of('/');
  if (slash != std::string::npos) source.erase(0, slash + 1);
  CsvRowWriter out(file);
  out.field("Source");
  for (std::size_t c : selected) out.field(csv_field(input.channels.names[c]));
  out.end_row();
  for (std::size_t r : rows) {
    out.field(csv_field(source + "#" + std::to_string(r + 1)));
    for (std::size_t c : selected) out.field(input.value_text(r, c));
    out.end_row();
  }
  out.flush();
}

}  // namespace tessel_script
