// Number texts shared by the library's messages and the command-line tool.
#pragma once

#include <string>

namespace tessel {

// Shortest decimal text that reads back as the same double: positional with at
// least one digit after the point when x is 0 or 1e-4 <= |x| < 1e16 ("1.0",
// "0.25"), otherwise exponent form with a signed two-digit-minimum exponent
// ("1e-05", "1.5e+16"); "nan", "inf", "-inf" for the special values.
std::string format_double(double x);

// The same rule for single precision: the shortest text that reads back as the
// same float ("1.1" for the float nearest to 1.1).
std::string format_float(float x);

// A duration in seconds as hours:minutes:seconds, hours unpadded, minutes and
// seconds in two digits, then "." and six digits of microseconds unless they
// are zero; a day or more is prefixed "N day, " or "N days, ".
// Examples: "0:00:01.250000", "2:03:04", "1 day, 0:00:00".
std::string format_duration(double seconds);

}  // namespace tessel
