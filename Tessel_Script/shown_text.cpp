#include "shown_text.hpp"

namespace tessel_script {

std::size_t utf8_sequence(std::string_view s) {
  if (s.empty()) return 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(0);
  std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(k) & 0xc0) != 0x80) return 0;
  }
  if ((n == 2 && lead < 0xc2) || (n == 3 && lead == 0xe0 && byte(1) < 0xa0) ||
      (n == 3 && lead == 0xed && byte(1) >= 0xa0) || (n == 4 && lead == 0xf0 && byte(1) < 0x90) ||
      (n == 4 && (lead > 0xf4 || (lead == 0xf4 && byte(1) >= 0x90)))) {
    return 0;
  }
  return n;
}

std::string shown_text(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t k = 0;
  while (k < text.size() && k < limit) {
    const std::size_t n = utf8_sequence(text.substr(k));
    const unsigned char c = static_cast<unsigned char>(text[k]);
    if (n == 0 || (n == 1 && (c < 0x20 || c == 0x7f)) || c == '\\') {
      static constexpr char hex[] = "0123456789abcdef";
      out += c == '\\' ? std::string("\\\\") : std::string{'\\', 'x', hex[c >> 4], hex[c & 0xf]};
      ++k;
    } else {
      out.append(text.substr(k, n));
      k += n;
    }
  }
  if (k < text.size()) out += "...";
  return out;
}

std::string quoted_name(const std::vector<std::string>& names, std::size_t columns, std::size_t column) {
  if (names.size() != columns) return "";
  return " (\"" + shown_text(names[column], 80) + "\")";
}

}  // namespace tessel_script
