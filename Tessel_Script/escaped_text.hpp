// Texts from input files shown in messages: printable and valid UTF-8 kept,
// everything else escaped, so a message never carries raw control bytes.
#pragma once

#include <string>
#include <string_view>

namespace tessel_script {

// `text` with backslash as "\\", tab/line feed/carriage return as "\t", "\n",
// "\r", other control bytes (0x00-0x1f, 0x7f) and every byte that is not part
// of a valid UTF-8 sequence as "\xNN"; longer texts are cut at `max_bytes`
// (whole characters) and end in "...".
std::string escaped_text(std::string_view text, std::size_t max_bytes = 200);

// escaped_text in single quotes: 'text'.
std::string quoted_text(std::string_view text, std::size_t max_bytes = 200);

}  // namespace tessel_script
