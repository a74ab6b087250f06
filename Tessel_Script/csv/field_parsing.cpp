#include "csv/field_parsing.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

namespace tessel_script {
namespace {

constexpr std::array<std::string_view, 18> missing_texts = {
    "",     "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND",
    "1.#QNAN", "<NA>", "N/A", "NA", "NULL", "NaN", "n/a", "nan", "null"};

}  // namespace

bool is_missing_text(std::string_view f) {
  if (f.size() > 8) return false;
  for (std::string_view m : missing_texts) {
    if (f == m) return true;
  }
  return false;
}

std::string whole_number_digits(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  std::string out;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    if (t.front() == '-') out = "-";
    t.remove_prefix(1);
  }
  while (t.size() > 1 && t.front() == '0') t.remove_prefix(1);
  if (t == "0") return "0";
  return out.append(t);
}

Field classify_field(std::string_view f) {
  Field out;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (f.empty()) {
    out.real = nan;
    return out;
  }
  std::string_view t = f;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  if (t.size() > 1 && t.front() == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
  if (!t.empty()) {
    if (parse_plain_number(t, out)) return out;
    const char* first = t.data();
    const char* last = t.data() + t.size();
    auto [ip, iec] = std::from_chars(first, last, out.integer);
    if (ip == last && iec == std::errc()) {
      out.kind = FieldKind::integer;
      out.real = static_cast<double>(out.integer);
      return out;
    }
    // Digits beyond 64 bits are still a whole number: identifiers such as
    // 9223372036854775808 and ...809 must not meet in one double.
    const bool wide = ip == last && iec == std::errc::result_out_of_range;
    auto [dp, dec] = std::from_chars(first, last, out.real);
    // Words that read as not-a-number are decided by the missing-value list below.
    if (dp == last && (dec == std::errc() || dec == std::errc::result_out_of_range) && !std::isnan(out.real)) {
      if (dec == std::errc::result_out_of_range) out.real = std::strtod(std::string(t).c_str(), nullptr);
      out.kind = wide ? FieldKind::integer : FieldKind::real;
      out.wide = wide;
      return out;
    }
  }
  if (is_missing_text(f)) {
    out.kind = FieldKind::missing;
    out.real = nan;
    return out;
  }
  if (f == "True" || f == "TRUE" || f == "true") {
    out.kind = FieldKind::boolean;
    out.real = 1.0;
    return out;
  }
  if (f == "False" || f == "FALSE" || f == "false") {
    out.kind = FieldKind::boolean;
    out.real = 0.0;
    return out;
  }
  out.kind = FieldKind::text;
  return out;
}

}  // namespace tessel_script
