// Writer of FCS 3.1 files: a data set read by the FCS reader, every channel
// and value as read, with the layout appended as new channels.
#pragma once

#include <string>
#include <vector>

#include <tessel/matrix.hpp>
#include <tessel/output_file.hpp>

#include "fcs/fcs_reader.hpp"

namespace tessel_script {

// Writes `original` with one more channel per column of `layout` (named by
// `names`, e.g. embedding_column_names) to `path` as FCS 3.1, list mode,
// little-endian. The original channels keep their values and their keywords
// ($PnN, $PnS, $PnR and the rest); a log-amplified integer channel is written
// with the values it was read as, so its $PnE becomes 0,0 and its $PnR the top
// of the amplified scale. The layout channels get a $PnR covering their
// values. $DATATYPE is F (32-bit floats) when every original value is exact
// in single precision, which holds for F data and linear integers up to
// 2^24; otherwise D, so no value is rounded. The original TEXT keywords are
// kept, apart from those that describe the old layout of the bytes (offsets,
// $PAR, $TOT, $DATATYPE, $BYTEORD, $MODE, $NEXTDATA and each channel's $PnB,
// $PnE and $PnDATATYPE) and channel keywords past the original channels.
// The file is written atomically (OutputFile). Throws std::invalid_argument
// when the sizes disagree or a new name is already a channel's name, and
// std::runtime_error when the file cannot be written.
void write_fcs(const std::string& path, const FcsData& original, const std::vector<std::string>& names,
               const tessel::FloatMatrix& layout);

// The same bytes into `file`, left for the caller to commit (the checks come
// before the first byte is written).
void write_fcs(tessel::OutputFile& file, const FcsData& original, const std::vector<std::string>& names,
               const tessel::FloatMatrix& layout);

}  // namespace tessel_script
