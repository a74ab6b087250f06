#include "fcs/fcs_text.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include <tessel/text.hpp>

namespace tessel::fcs {

void malformed(const std::string& message) { throw std::invalid_argument("FCS file: " + message); }

std::string keyword_text(std::string_view name, std::string_view value) {
  return escaped_text(name) + " " + quoted_text(value);
}

std::optional<std::uint64_t> whole_number(std::string_view text) {
  text = trimmed(text, blanks);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<double> real_number(std::string_view text) {
  text = trimmed(text, blanks);
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || errno == ERANGE || !std::isfinite(value)) return std::nullopt;
  // strtod also takes hexadecimal and "inf"/"nan" texts; a range is decimal.
  if (copy.find_first_of("xXnN") != std::string::npos) return std::nullopt;
  return value;
}

const std::string* Text::find(std::string_view name) const {
  auto it = index.find(upper(name));
  return it == index.end() ? nullptr : &keywords[it->second].value;
}

const std::string& Text::required(const std::string& name) const {
  if (const std::string* value = find(name)) return *value;
  malformed("the required keyword " + name + " is missing from TEXT");
}

namespace {

void add_keyword(Text& text, std::string name, std::string value) {
  const std::string key = upper(trimmed(name, blanks));
  auto [it, added] = text.index.emplace(key, text.keywords.size());
  if (added) {
    text.keywords.push_back({std::move(name), std::move(value)});
    return;
  }
  const FcsKeyword& first = text.keywords[it->second];
  if (first.value == value) return;
  if (!key.empty() && key[0] == '$') {
    malformed("TEXT gives keyword " + escaped_text(name) + " twice with different values (" +
              quoted_text(first.value) + " and " + quoted_text(value) + ")");
  }
  text.warnings.push_back("FCS file: TEXT gives keyword " + escaped_text(name) + " twice; the first value " +
                          quoted_text(first.value) + " is kept, " + quoted_text(value) + " is not");
}

// TEXT cut into keywords and values, by one of the two readings of a doubled
// delimiter.
struct Tokens {
  std::vector<std::string> tokens;
  bool last_terminated = true;
  std::optional<std::uint64_t> empty_at;  // segment byte where a token the reading cannot have is empty
  bool has_empty_values = false;

  // Some instruments count one byte too many into TEXT, or pad it after the
  // last delimiter; such a stray unterminated tail is not a keyword.
  bool drop_stray_tail() {
    if (tokens.size() % 2 == 0) return true;
    const std::string& tail = tokens.back();
    if (last_terminated || !(tail.size() <= 1 || trimmed(tail, blanks).empty())) return false;
    tokens.pop_back();
    return true;
  }
};

Tokens split(std::string_view segment, bool doubled_is_escape) {
  Tokens out;
  const char delimiter = segment[0];
  std::size_t i = 1;
  while (i < segment.size()) {
    std::string token;
    std::size_t j = i;
    bool terminated = false;
    while (j < segment.size()) {
      if (segment[j] == delimiter) {
        if (doubled_is_escape && j + 1 < segment.size() && segment[j + 1] == delimiter) {
          token += delimiter;
          j += 2;
          continue;
        }
        terminated = true;
        break;
      }
      token += segment[j];
      ++j;
    }
    if (token.empty() && terminated) {
      // Read as empty values, only a keyword may not be empty.
      const bool is_value = !doubled_is_escape && out.tokens.size() % 2 == 1;
      if (is_value) {
        out.has_empty_values = true;
      } else if (!out.empty_at) {
        out.empty_at = j;
      }
    }
    out.tokens.push_back(std::move(token));
    out.last_terminated = terminated;
    i = j + 1;
  }
  return out;
}

std::string empty_value_warning(const Tokens& read) {
  std::string names;
  std::size_t listed = 0, empty = 0;
  for (std::size_t k = 1; k < read.tokens.size(); k += 2) {
    if (!read.tokens[k].empty()) continue;
    ++empty;
    if (listed < 5) {
      names += (listed ? ", " : "") + quoted_text(read.tokens[k - 1]);
      ++listed;
    }
  }
  if (empty > listed) names += " and " + std::to_string(empty - listed) + " more";
  return "FCS file: TEXT gives keyword" + std::string(empty == 1 ? " " : "s ") + names +
         " no value (a doubled delimiter, which as one delimiter byte would leave a keyword without a "
         "value); read as empty";
}

}  // namespace

Text parse_text(std::string_view segment, std::uint64_t segment_offset) {
  if (segment.empty()) malformed("TEXT is empty");
  Tokens read = split(segment, /*doubled_is_escape=*/true);
  const bool escape_reading_holds = !read.empty_at && read.drop_stray_tail();
  std::string empty_warning;
  if (!escape_reading_holds) {
    Tokens as_empty = split(segment, /*doubled_is_escape=*/false);
    if (!as_empty.empty_at && as_empty.drop_stray_tail()) {
      if (as_empty.has_empty_values) empty_warning = empty_value_warning(as_empty);
      read = std::move(as_empty);
    } else if (read.empty_at) {
      malformed("TEXT has an empty keyword or value at byte " + std::to_string(segment_offset + *read.empty_at));
    } else {
      malformed("TEXT ends with keyword " + quoted_text(read.tokens.back()) + " that has no value");
    }
  }
  Text text;
  for (std::size_t k = 0; k < read.tokens.size(); k += 2) {
    add_keyword(text, std::move(read.tokens[k]), std::move(read.tokens[k + 1]));
  }
  if (!empty_warning.empty()) text.warnings.insert(text.warnings.begin(), std::move(empty_warning));
  return text;
}

}  // namespace tessel::fcs
