// The HEADER and TEXT of an FCS data set the writer puts before its DATA.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <tessel/fcs.hpp>

namespace tessel::fcs {

struct Frame {
  std::string header;  // 58 bytes
  std::string text;    // from byte 58
  std::uint64_t data_begin = 0;
  std::uint64_t data_end = 0;  // inclusive
};

// HEADER and TEXT for `keywords` followed by `data_length` bytes of DATA
// (at least 1), with `keywords`' $BEGINDATA and $ENDDATA set to where DATA
// lands. Offsets past the HEADER's 8 digits are 0 there and given in TEXT
// only. Throws std::invalid_argument when TEXT itself would end past them.
Frame frame_data_set(std::vector<FcsKeyword> keywords, std::uint64_t data_length);

}  // namespace tessel::fcs
