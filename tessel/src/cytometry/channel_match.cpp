// Matching a user's channel entry against a table's names and markers.
#include <cctype>
#include <string>

#include <tessel/preparation.hpp>
#include <tessel/text.hpp>

namespace tessel::cytometry {
namespace {

using tessel::lower;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

std::string mass_marker_part(std::string_view label) {
  const std::size_t underscore = label.find('_');
  if (underscore == std::string_view::npos || underscore + 1 >= label.size()) return "";
  const std::string_view tag = label.substr(0, underscore);
  // "<mass><element>" (209Bi) or "<element><mass>" (Bi209): 2 or 3 digits and
  // a one- or two-letter element symbol.
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < tag.size() && is_digit(tag[i])) ++i;
    return i - start;
  };
  const auto element = [&] {
    if (i >= tag.size() || !is_upper(tag[i])) return false;
    ++i;
    if (i < tag.size() && is_lower(tag[i])) ++i;
    return true;
  };
  bool ok = false;
  if (!tag.empty() && is_digit(tag[0])) {
    const std::size_t n = digits();
    ok = n >= 2 && n <= 3 && element() && i == tag.size();
  } else {
    ok = element();
    const std::size_t n = digits();
    ok = ok && n >= 2 && n <= 3 && i == tag.size();
  }
  return ok ? std::string(label.substr(underscore + 1)) : std::string();
}

ChannelMatch match_channel(const ChannelNames& table, std::string_view entry) {
  const std::size_t n = table.names.size();
  const std::string key = lower(entry);
  using Rule = bool (*)(const ChannelNames&, std::size_t, std::string_view, const std::string&);
  struct Named {
    const char* name;
    Rule rule;
  };
  static const Named rules[] = {
      {"name", [](const ChannelNames& t, std::size_t c, std::string_view e, const std::string&) {
         return t.names[c] == e;
       }},
      {"marker", [](const ChannelNames& t, std::size_t c, std::string_view e, const std::string&) {
         return c < t.markers.size() && !e.empty() && t.markers[c] == e;
       }},
      {"name in any case", [](const ChannelNames& t, std::size_t c, std::string_view, const std::string& k) {
         return lower(t.names[c]) == k;
       }},
      {"marker in any case", [](const ChannelNames& t, std::size_t c, std::string_view, const std::string& k) {
         return c < t.markers.size() && !k.empty() && lower(t.markers[c]) == k;
       }},
      {"marker part", [](const ChannelNames& t, std::size_t c, std::string_view, const std::string& k) {
         if (k.empty()) return false;
         if (lower(mass_marker_part(t.names[c])) == k) return true;
         return c < t.markers.size() && lower(mass_marker_part(t.markers[c])) == k;
       }},
  };
  for (const auto& r : rules) {
    ChannelMatch m;
    for (std::size_t c = 0; c < n; ++c) {
      if (r.rule(table, c, entry, key)) m.channels.push_back(c);
    }
    if (!m.channels.empty()) {
      m.rule = r.name;
      return m;
    }
  }
  if (!entry.empty() && entry.size() < 10 && entry.find_first_not_of("0123456789") == std::string_view::npos) {
    const std::size_t number = std::stoul(std::string(entry));
    if (number >= 1 && number <= n) return {{number - 1}, "number"};
  }
  return {};
}

}  // namespace tessel::cytometry
