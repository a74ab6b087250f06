#include <tessel/number_text.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tessel {

namespace {

// Shortest round-trip digits of x in scientific form ("1.25e-05"), split into
// the sign, the digit string without the point and the decimal exponent.
template <class F>
std::string format_shortest(F x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";

  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    sign = "-";
    pos = 1;
  }
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < epos; ++i)
    if (sci[i] != '.') digits += sci[i];
  const int exponent = std::atoi(sci.c_str() + epos + 1);

  const double magnitude = std::fabs(static_cast<double>(x));
  if (magnitude >= 1e-4 && magnitude < 1e16) {
    std::string out = sign;
    const int ndigits = static_cast<int>(digits.size());
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (exponent + 1 >= ndigits) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - ndigits), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exponent + 1));
    }
    return out;
  }
  std::string out = sign + digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  char ebuf[16];
  std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  return out + ebuf;
}

}  // namespace

std::string format_double(double x) { return format_shortest(x); }

std::string format_float(float x) { return format_shortest(x); }

std::string format_duration(double seconds) {
  if (!(seconds >= 0)) seconds = 0;
  auto total_us = static_cast<std::int64_t>(std::llround(seconds * 1e6));
  const std::int64_t us = total_us % 1000000;
  std::int64_t total_s = total_us / 1000000;
  const std::int64_t days = total_s / 86400;
  total_s %= 86400;
  const std::int64_t h = total_s / 3600, m = (total_s % 3600) / 60, s = total_s % 60;
  char buf[96];
  std::string out;
  if (days > 0) out = std::to_string(days) + (days == 1 ? " day, " : " days, ");
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(h), static_cast<long long>(m),
                static_cast<long long>(s));
  out += buf;
  if (us != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us));
    out += buf;
  }
  return out;
}

}  // namespace tessel
