// Small text helpers shared by the library's readers and the command-line
// tool: ASCII case folding, trimming, and texts from input files made safe to
// show in messages.
#pragma once

#include <string>
#include <string_view>

namespace tessel {

// ASCII letters folded to lower / upper case; other bytes (UTF-8 included) kept.
std::string lower(std::string_view text);
std::string upper(std::string_view text);

// `text` without the bytes of `blanks` at either end.
inline constexpr std::string_view spaces_and_tabs = " \t";
std::string_view trimmed(std::string_view text, std::string_view blanks = spaces_and_tabs);

// `text` with backslash as "\\", tab/line feed/carriage return as "\t", "\n",
// "\r", other control bytes (0x00-0x1f, 0x7f) and every byte that is not part
// of a valid UTF-8 sequence as "\xNN"; longer texts are cut at `max_bytes`
// (whole characters) and end in "...".
std::string escaped_text(std::string_view text, std::size_t max_bytes = 200);

// escaped_text in single quotes: 'text'.
std::string quoted_text(std::string_view text, std::size_t max_bytes = 200);

}  // namespace tessel
