// The TEXT segment of an FCS data set: its keyword/value pairs, looked up
// case-insensitively, and the number forms its values take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tessel/fcs.hpp>

namespace tessel::fcs {

// Blanks around numbers and keyword names: spaces, tabs, line ends and the NUL
// padding some instruments write.
inline constexpr std::string_view blanks{" \t\r\n\0", 5};

[[noreturn]] void malformed(const std::string& message);

// "name 'value'" for messages.
std::string keyword_text(std::string_view name, std::string_view value);

// Digits only (blanks around them allowed); nullopt otherwise or on overflow.
std::optional<std::uint64_t> whole_number(std::string_view text);

// A decimal number as FCS writers give ranges and amplification ("1024",
// "262144.0", "4.0", "1E5"); nullopt when the text is not one.
std::optional<double> real_number(std::string_view text);

struct Text {
  std::vector<FcsKeyword> keywords;
  std::unordered_map<std::string, std::size_t> index;  // upper-case name -> keywords[i]
  std::vector<std::string> warnings;

  const std::string* find(std::string_view name) const;
  const std::string& required(const std::string& name) const;
};

// Keyword/value pairs between delimiters (the segment's first byte). A doubled
// delimiter stands for one delimiter byte inside a keyword or value; where
// that reading leaves a keyword without a value, doubled delimiters are read
// as empty values instead (as some older writers meant them), with a warning.
// `segment_offset` is the segment's first byte in the file, for messages.
Text parse_text(std::string_view segment, std::uint64_t segment_offset);

}  // namespace tessel::fcs
