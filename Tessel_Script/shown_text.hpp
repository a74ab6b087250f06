// Texts from an input file as they appear inside the tool's messages: cut to
// a length and escaped, so that a binary or hostile file still gives a short,
// readable message on any terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessel_script {

// Length of the well-formed UTF-8 sequence at the start of s, 0 if it is not
// one (overlong forms, surrogates and code points beyond U+10FFFF are not text).
std::size_t utf8_sequence(std::string_view s);

// At most `limit` bytes of `text`, with control characters and bytes that are
// not UTF-8 text written as \xNN and a backslash as \\; "..." marks a cut.
std::string shown_text(std::string_view text, std::size_t limit);

// " (\"name\")" for column `column` when `names` holds one name per column
// (`columns` of them), empty otherwise: the name shown, cut at 80 bytes.
std::string quoted_name(const std::vector<std::string>& names, std::size_t columns, std::size_t column);

}  // namespace tessel_script
