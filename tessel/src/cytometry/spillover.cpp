// Spillover matrices from FCS keyword values and exported CSV files.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <tessel/cytometry.hpp>
#include <tessel/number_text.hpp>

namespace tessel::cytometry {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// At most this many characters of untrusted text are quoted in a message.
std::string quoted(std::string_view s) {
  constexpr std::size_t limit = 40;
  std::string out = "\"";
  for (const char c : s.substr(0, limit)) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += '?';
    } else {
      out += c;
    }
  }
  if (s.size() > limit) out += "...";
  return out + "\"";
}

bool parse_number(std::string_view text, double& value) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

void check_names(const std::vector<std::string>& names, std::string_view where) {
  std::set<std::string> seen;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty()) {
      throw std::invalid_argument(std::string(where) + ": channel name " + std::to_string(i + 1) + " is empty");
    }
    if (!seen.insert(names[i]).second) {
      throw std::invalid_argument(std::string(where) + ": channel " + quoted(names[i]) + " is named twice");
    }
  }
}

std::vector<std::string_view> split(std::string_view line, char separator) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = line.find(separator, start);
    if (at == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

Spillover parse_spillover(std::string_view text) {
  const std::string where = "spillover matrix";
  const auto fields = split(trim(text), ',');
  double count = 0;
  if (!parse_number(fields[0], count) || count != std::floor(count) || count < 1 || count > 100000) {
    throw std::invalid_argument(where + ": the first field " + quoted(trim(fields[0])) +
                                " should be the number of channels (a positive integer)");
  }
  const auto n = static_cast<std::size_t>(count);
  const std::size_t expected = 1 + n + n * n;
  if (fields.size() != expected) {
    throw std::invalid_argument(where + " is not square: " + std::to_string(n) + " channels need " +
                                std::to_string(n) + " names and " + std::to_string(n * n) + " values (" +
                                std::to_string(expected - 1) + " fields after the count), but " +
                                std::to_string(fields.size() - 1) + " follow");
  }
  Spillover s;
  for (std::size_t i = 0; i < n; ++i) s.channels.emplace_back(trim(fields[1 + i]));
  check_names(s.channels, where);
  s.values.resize(n * n);
  for (std::size_t k = 0; k < n * n; ++k) {
    double v = 0;
    if (!parse_number(fields[1 + n + k], v) || !std::isfinite(v)) {
      throw std::invalid_argument(where + ": the value at row " + std::to_string(k / n + 1) + ", column " +
                                  std::to_string(k % n + 1) + " (" + s.channels[k / n] + " into " +
                                  s.channels[k % n] + ") is " + quoted(trim(fields[1 + n + k])) +
                                  ", not a finite number");
    }
    s.values[k] = v;
  }
  return s;
}

namespace {

// One CSV record's fields, quotes removed ("" inside quotes is one quote).
std::vector<std::string> csv_fields(std::string_view line, char separator, std::size_t line_number) {
  std::vector<std::string> fields;
  std::string field;
  bool quoted_field = false;
  bool in_quotes = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_quotes) {
      if (c == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          in_quotes = false;
        }
      } else {
        field += c;
      }
    } else if (c == '"' && trim(field).empty()) {
      field.clear();
      in_quotes = quoted_field = true;
    } else if (c == separator) {
      fields.push_back(quoted_field ? field : std::string(trim(field)));
      field.clear();
      quoted_field = false;
    } else {
      field += c;
    }
  }
  if (in_quotes) {
    throw std::invalid_argument("spillover CSV line " + std::to_string(line_number) + ": a quote is not closed");
  }
  fields.push_back(quoted_field ? field : std::string(trim(field)));
  return fields;
}

}  // namespace

Spillover parse_spillover_csv(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // byte-order mark
  std::vector<std::pair<std::size_t, std::string_view>> lines;
  std::size_t start = 0, number = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++number;
    const std::string_view line = text.substr(start, end - start);
    if (!trim(line).empty()) lines.emplace_back(number, line);
    start = end + 1;
  }
  if (lines.empty()) throw std::invalid_argument("spillover CSV is empty: expected a header line of channel names");
  const std::string_view header_line = lines[0].second;
  char separator = ',';
  for (const char candidate : {',', '\t', ';'}) {
    if (header_line.find(candidate) != std::string_view::npos) {
      separator = candidate;
      break;
    }
  }
  std::vector<std::string> header = csv_fields(header_line, separator, lines[0].first);
  const std::size_t rows = lines.size() - 1;
  // A first column of row names shows as a header with an empty first cell or
  // as rows one field longer than the header.
  bool row_names = !header.empty() && header[0].empty();
  if (!row_names && rows) {
    const auto first_row = csv_fields(lines[1].second, separator, lines[1].first);
    double ignored = 0;
    row_names = first_row.size() == header.size() + 1 && !parse_number(first_row[0], ignored);
  }
  if (row_names && !header.empty() && header[0].empty()) header.erase(header.begin());
  const std::size_t n = header.size();
  check_names(header, "spillover CSV header (line " + std::to_string(lines[0].first) + ")");
  if (rows != n) {
    throw std::invalid_argument("spillover CSV is not square: the header names " + std::to_string(n) +
                                " channels but " + std::to_string(rows) + " rows of values follow");
  }
  Spillover s;
  s.channels = header;
  s.values.resize(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto [line_number, line] = lines[i + 1];
    auto fields = csv_fields(line, separator, line_number);
    const std::string where = "spillover CSV line " + std::to_string(line_number);
    if (row_names) {
      if (fields.size() != n + 1) {
        throw std::invalid_argument(where + " is not square: expected a row name and " + std::to_string(n) +
                                    " values, found " + std::to_string(fields.size()) + " fields");
      }
      if (fields[0] != header[i]) {
        throw std::invalid_argument(where + ": row " + quoted(fields[0]) + " should be " + quoted(header[i]) +
                                    ", the header's channel " + std::to_string(i + 1));
      }
      fields.erase(fields.begin());
    } else if (fields.size() != n) {
      throw std::invalid_argument(where + " is not square: expected " + std::to_string(n) + " values, found " +
                                  std::to_string(fields.size()));
    }
    for (std::size_t j = 0; j < n; ++j) {
      double v = 0;
      if (!parse_number(fields[j], v) || !std::isfinite(v)) {
        throw std::invalid_argument(where + ", column " + std::to_string(j + 1) + " (" + header[j] + "): " +
                                    quoted(fields[j]) + " is not a finite number");
      }
      s.values[i * n + j] = v;
    }
  }
  return s;
}

std::string format_spillover(const Spillover& s) {
  std::string out = std::to_string(s.channels.size());
  for (const auto& name : s.channels) {
    out += ',';
    out += name;
  }
  for (const double v : s.values) {
    out += ',';
    out += format_double(v);
  }
  return out;
}

}  // namespace tessel::cytometry
