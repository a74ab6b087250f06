#include "system/cache_size.hpp"

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <limits>
#include <string>

#include <tessel/text.hpp>

namespace tessel::detail {

namespace {

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return std::string(trimmed(line, " \t\r\n"));
}

}  // namespace

std::size_t parse_cache_size(std::string_view text) {
  std::size_t i = 0, value = 0;
  constexpr std::size_t most = std::numeric_limits<std::size_t>::max() / 1024 / 1024 / 1024 / 10;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    if (value > most) return 0;
    value = value * 10 + static_cast<std::size_t>(text[i] - '0');
  }
  if (i == 0) return 0;
  std::size_t unit = 1;
  if (i < text.size()) {
    switch (text[i]) {
      case 'K': unit = std::size_t{1} << 10; break;
      case 'M': unit = std::size_t{1} << 20; break;
      case 'G': unit = std::size_t{1} << 30; break;
      default: return 0;
    }
    ++i;
  }
  return i == text.size() ? value * unit : 0;
}

std::size_t cache_bytes_in(const std::string& cpu_folder) {
  int best_level = 0;
  std::size_t best = 0;
  // Processors list a handful of caches; the indices are consecutive from 0.
  for (int index = 0; index < 16; ++index) {
    const std::string dir = cpu_folder + "/cpu0/cache/index" + std::to_string(index) + "/";
    const std::string type = first_line(dir + "type");
    if (type.empty()) break;
    if (type != "Data" && type != "Unified") continue;
    const std::string level_text = first_line(dir + "level");
    const int level = level_text.size() == 1 && std::isdigit(static_cast<unsigned char>(level_text[0]))
                          ? level_text[0] - '0'
                          : 0;
    const std::size_t size = parse_cache_size(first_line(dir + "size"));
    if (level > best_level && size > 0) {
      best_level = level;
      best = size;
    }
  }
  return best;
}

std::size_t last_level_cache_bytes() {
  static const std::size_t bytes = [] {
    std::size_t b = cache_bytes_in("/sys/devices/system/cpu");
#if defined(_SC_LEVEL3_CACHE_SIZE) && defined(_SC_LEVEL2_CACHE_SIZE)
    for (const int name : {_SC_LEVEL3_CACHE_SIZE, _SC_LEVEL2_CACHE_SIZE}) {
      if (b > 0) break;
      const long v = sysconf(name);
      if (v > 0) b = static_cast<std::size_t>(v);
    }
#endif
    return b;
  }();
  return bytes;
}

}  // namespace tessel::detail
