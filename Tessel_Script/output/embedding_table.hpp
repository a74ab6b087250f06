// Writer of embedding tables: a header row, then one row of layout values per
// input row, CR LF line ends, fields quoted only when they must be.
#pragma once

#include <string>
#include <vector>

#include <tessel/matrix.hpp>
#include <tessel/output_file.hpp>

#include "options.hpp"

namespace tessel_script {

// "Tessel_<k>_<runID>" for k = 1 ... n_dim.
std::vector<std::string> embedding_column_names(int n_dim, const std::string& runID);

// The names as the tool prints them: "[", each name in single quotes (a quote,
// backslash or control character inside escaped with a backslash), separated
// by ", ", then "]". For example ['Tessel_1_R', 'Tessel_2_R'].
std::string printed_name_list(const std::vector<std::string>& names);

// One field of the table: quoted (quotes doubled) only when it holds a comma,
// a double quote, a carriage return or a line feed.
std::string csv_field(const std::string& text);

// Writes the embedding table to `path`. The sequencing layout writes "CellId"
// and the identifiers first and its numbers as double-precision texts; the
// cytometry layout writes the single-precision texts. The table goes to a
// temporary file in the output's folder that replaces `path` only once it is
// complete and synced; on any failure the temporary file is removed and an
// existing output is left as it was. An existing output that is not a regular
// file (a device, a pipe) is written in place. Throws std::runtime_error naming
// the path and the system's reason, std::invalid_argument for mismatched sizes.
// Fails at once, before any long embedding, when the table certainly cannot be
// written to `path`: its folder is missing, is not a folder, or refuses new
// files, or the path itself is a folder. Throws std::runtime_error worded as
// write_embedding_table's own failures.
void check_output_path(const std::string& path);

void write_embedding_table(const std::string& path, Layout layout, const std::vector<std::string>& names,
                           const std::vector<std::string>& identifiers, const tessel::FloatMatrix& values);

// The same table into `file`, left for the caller to commit (the sizes are
// checked before the first byte is written).
void write_embedding_table(tessel::OutputFile& file, Layout layout, const std::vector<std::string>& names,
                           const std::vector<std::string>& identifiers, const tessel::FloatMatrix& values);

}  // namespace tessel_script
