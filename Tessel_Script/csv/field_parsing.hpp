// What one field of a text table holds: a whole number, a real, a boolean
// (True/TRUE/true, False/FALSE/false), a missing value (the empty field and
// the not-a-number texts of the host applications' exports) or text.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace tessel_script {

enum class FieldKind : std::uint8_t { missing, integer, real, boolean, text };

struct Field {
  FieldKind kind = FieldKind::missing;
  std::int64_t integer = 0;  // the value of a whole number within 64 bits
  double real = 0.0;         // the value of every non-text field (NaN when missing, 1 and 0 for booleans)
  // A whole number beyond 64 bits (a long key): `integer` is unset, `real` is
  // its nearest double, and only its text holds its digits.
  bool wide = false;
};

// True for the exact, case-sensitive texts that read as not-a-number ("",
// "NA", "nan", "#N/A", ...).
bool is_missing_text(std::string_view text);

// The general rules: blanks and tabs around a number and a leading '+' are
// allowed; decimal and exponent forms, "inf" and "infinity" read as reals, and
// reals beyond double range as infinite. Missing, boolean and text fields are
// recognised on the field exactly as written.
Field classify_field(std::string_view text);

// The digits of a whole-number field as a whole-number type writes them: no
// blanks, '+' or leading zeros ("+007" gives "7", "-0012" gives "-12").
std::string whole_number_digits(std::string_view text);

// The most common field of all (pixel counts, event numbers): up to 18 digits
// with an optional minus sign, nothing else. False (out untouched) otherwise.
inline bool parse_short_whole_number(std::string_view t, Field& out) {
  if (t.empty() || t.size() > 18) return false;
  const char* p = t.data();
  const char* end = p + t.size();
  const bool negative = *p == '-';
  if (negative && ++p == end) return false;
  std::uint64_t v = 0;
  for (; p < end; ++p) {
    const unsigned d = static_cast<unsigned>(*p - '0');
    if (d > 9) return false;
    v = v * 10 + d;
  }
  out.kind = FieldKind::integer;
  out.integer = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  out.real = static_cast<double>(out.integer);
  return true;
}

// Plain decimal numbers (at most 19 digits, a small exponent) are converted
// here: whole numbers exactly, reals with one correctly rounded multiplication
// or division by an exact power of ten. Returns false for anything else, which
// then takes the general path.
inline bool parse_plain_number(std::string_view t, Field& out) {
  static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* p = t.data();
  const char* end = p + t.size();
  bool negative = false;
  if (p < end && *p == '-') {
    negative = true;
    ++p;
  }
  std::uint64_t mantissa = 0;
  int digits = 0;
  int exponent = 0;
  bool any = false;
  bool whole = true;
  // Digits count from the first non-zero one. (Testing the running mantissa
  // instead would miss digits once it wraps to exactly 0, and 2^64 would read 0.)
  for (; p < end && static_cast<unsigned>(*p - '0') < 10; ++p) {
    mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    if (digits > 0 || *p != '0') ++digits;
    any = true;
  }
  if (p < end && *p == '.') {
    whole = false;
    for (++p; p < end && static_cast<unsigned>(*p - '0') < 10; ++p) {
      mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
      if (digits > 0 || *p != '0') ++digits;
      --exponent;
      any = true;
    }
  }
  if (!any || digits > 19) return false;
  if (p < end && (*p == 'e' || *p == 'E')) {
    whole = false;
    ++p;
    bool negative_exponent = false;
    if (p < end && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
    if (p == end) return false;
    int e = 0;
    for (; p < end && static_cast<unsigned>(*p - '0') < 10; ++p) {
      if (e > 10000) return false;
      e = e * 10 + (*p - '0');
    }
    exponent += negative_exponent ? -e : e;
  }
  if (p != end) return false;
  if (whole) {
    if (mantissa > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0)) {
      return false;
    }
    out.kind = FieldKind::integer;
    out.integer = negative ? static_cast<std::int64_t>(0 - mantissa) : static_cast<std::int64_t>(mantissa);
    out.real = static_cast<double>(out.integer);
    return true;
  }
  if (mantissa > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22) return false;
  double v = static_cast<double>(mantissa);
  v = exponent < 0 ? v / powers[-exponent] : v * powers[exponent];
  out.kind = FieldKind::real;
  out.real = negative ? -v : v;
  return true;
}

// The field `text` as the reader types it. The two plain forms that make up
// nearly every table are tried here, where the reader's loop can inline them;
// anything else (blanks, '+', long or exotic numbers, words) takes the
// general rules, which give the plain forms the same value.
inline Field parse_field(std::string_view text) {
  Field f;
  if (!parse_short_whole_number(text, f) && !parse_plain_number(text, f)) f = classify_field(text);
  return f;
}

}  // namespace tessel_script
