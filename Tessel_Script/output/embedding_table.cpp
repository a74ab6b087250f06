#include "output/embedding_table.hpp"

#include <cstdio>
#include <stdexcept>

#include <tessel/number_text.hpp>
#include <tessel/output_file.hpp>

#include "output/csv_rows.hpp"

namespace tessel_script {

std::vector<std::string> embedding_column_names(int n_dim, const std::string& runID) {
  std::vector<std::string> names;
  for (int k = 1; k <= n_dim; ++k) names.push_back("Tessel_" + std::to_string(k) + "_" + runID);
  return names;
}

std::string printed_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '\'';
    for (unsigned char c : names[i]) {
      if (c == '\\') out += "\\\\";
      else if (c == '\'') out += "\\'";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c < 0x20 || c == 0x7f) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '\'';
  }
  return out + "]";
}

std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

void check_output_path(const std::string& path) { tessel::check_output_path(path, "the embedding table"); }

void write_embedding_table(const std::string& path, Layout layout, const std::vector<std::string>& names,
                           const std::vector<std::string>& identifiers, const tessel::FloatMatrix& values) {
  tessel::OutputFile file(path, "the embedding table");
  write_embedding_table(file, layout, names, identifiers, values);
  file.commit();
}

void write_embedding_table(tessel::OutputFile& file, Layout layout, const std::vector<std::string>& names,
                           const std::vector<std::string>& identifiers, const tessel::FloatMatrix& values) {
  const bool sequencing = layout == Layout::sequencing;
  if (names.size() != values.cols()) {
    throw std::invalid_argument("the embedding table has " + std::to_string(names.size()) + " names for " +
                                std::to_string(values.cols()) + " layout columns");
  }
  if (sequencing && identifiers.size() != values.rows()) {
    throw std::invalid_argument("the embedding table has " + std::to_string(identifiers.size()) +
                                " identifiers for " + std::to_string(values.rows()) + " rows");
  }
  CsvRowWriter rows(file);
  if (sequencing) rows.field("CellId");
  for (const std::string& name : names) rows.field(csv_field(name));
  rows.end_row();
  for (std::size_t r = 0; r < values.rows(); ++r) {
    if (sequencing) rows.field(csv_field(identifiers[r]));
    for (std::size_t k = 0; k < values.cols(); ++k) {
      const float v = values(r, k);
      rows.field(sequencing ? tessel::format_double(static_cast<double>(v)) : tessel::format_float(v));
    }
    rows.end_row();
  }
  rows.flush();
}

}  // namespace tessel_script
