// A small bitmap font for the text in pictures (titles, tick labels, scale
// bars): 5 x 7 pixel glyphs of the printable ASCII characters, drawn at a
// whole-number magnification.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tessel_script {

inline constexpr int glyph_width = 5;
inline constexpr int glyph_height = 7;
// Horizontal room of one character: the glyph and one pixel of space.
inline constexpr int glyph_advance = glyph_width + 1;

// Rows of the glyph of `c`, top to bottom, bit 4 the leftmost pixel. Bytes
// outside the printable ASCII range (such as the bytes of a UTF-8 character)
// get the glyph of '?'.
const std::array<std::uint8_t, glyph_height>& glyph(char c);

// Width in pixels of `text` drawn at magnification `scale`, a UTF-8 sequence
// counting as one character.
int text_width(std::string_view text, int scale);

// The characters `text` is drawn as: printable ASCII kept, each other UTF-8
// character (or stray byte) one '?'.
std::string_view::size_type drawn_length(std::string_view text);

}  // namespace tessel_script
