// What a field holds, on the field alone: every kind, the number forms, long
// whole numbers, and the fast paths agreeing with the general rules.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "csv/field_parsing.hpp"

namespace tessel_script {
namespace {

const double inf = std::numeric_limits<double>::infinity();

struct FieldCase {
  std::string text;
  FieldKind kind;
  double real;  // NaN: expect NaN (missing) or ignore (text)
  bool wide = false;
};

TEST(FieldParsing, KindsAndValues) {
  const double nan = std::nan("");
  const FieldCase cases[] = {
      {"17", FieldKind::integer, 17},
      {"-0", FieldKind::integer, 0},
      {"9223372036854775807", FieldKind::integer, 9223372036854775807.0},
      {"-9223372036854775808", FieldKind::integer, -9223372036854775808.0},
      {"000000000000000000000042", FieldKind::integer, 42},
      {" +5\t", FieldKind::integer, 5},
      {"9223372036854775808", FieldKind::integer, 9223372036854775808.0, true},
      {"-99999999999999999999", FieldKind::integer, -1e20, true},
      {" +0018446744073709551616 ", FieldKind::integer, 18446744073709551616.0, true},
      {std::string(400, '9'), FieldKind::integer, inf, true},
      // Multiples of 2^64 must not wrap to 0 in any form.
      {"18446744073709551616", FieldKind::integer, 18446744073709551616.0, true},
      {"184467440737095516160", FieldKind::integer, 184467440737095516160.0, true},
      {"18446744073709551616.0", FieldKind::real, 18446744073709551616.0},
      {"-36893488147419103232", FieldKind::integer, -36893488147419103232.0, true},
      {"0.1", FieldKind::real, 0.1},
      {"-.5", FieldKind::real, -0.5},
      {"2.", FieldKind::real, 2},
      {"1e2", FieldKind::real, 100},
      {"1.7976931348623157e308", FieldKind::real, 1.7976931348623157e308},
      {"1e400", FieldKind::real, inf},
      {"-inf", FieldKind::real, -inf},
      {"Infinity", FieldKind::real, inf},
      {"123456789012345678901.5", FieldKind::real, 123456789012345678901.5},
      {"", FieldKind::missing, nan},
      {"NA", FieldKind::missing, nan},
      {"-nan", FieldKind::missing, nan},
      {"True", FieldKind::boolean, 1},
      {"false", FieldKind::boolean, 0},
      {"tRUE", FieldKind::text, nan},
      {" NA", FieldKind::text, nan},
      {"+-1", FieldKind::text, nan},
      {"1e", FieldKind::text, nan},
      {"0x10", FieldKind::text, nan},
      {"-", FieldKind::text, nan},
      {"1,5", FieldKind::text, nan},
  };
  for (const auto& c : cases) {
    const Field f = parse_field(c.text);
    EXPECT_EQ(f.kind, c.kind) << "'" << c.text << "'";
    EXPECT_EQ(f.wide, c.wide) << "'" << c.text << "'";
    if (c.kind == FieldKind::missing) {
      EXPECT_TRUE(std::isnan(f.real)) << "'" << c.text << "'";
    } else if (c.kind != FieldKind::text) {
      EXPECT_EQ(f.real, c.real) << "'" << c.text << "'";
    }
    if (c.kind == FieldKind::integer && !c.wide) {
      EXPECT_EQ(static_cast<double>(f.integer), c.real) << "'" << c.text << "'";
    }
  }
}

TEST(FieldParsing, FastPathsMatchTheGeneralRules) {
  // Every text the inline paths accept must read the same through the general
  // rules alone, including correct rounding of reals.
  const char* texts[] = {"0",          "-12",        "123456789012345678", "0.30000000000000004", "-1234.567",
                         "9007199254740993.0",       "1e22",               "1.5e-22",             "4.9e-324",
                         "0.1e-3",     "99999999999999999e5",            "-9223372036854775808"};
  for (const char* t : texts) {
    const Field fast = parse_field(t), general = classify_field(t);
    EXPECT_EQ(fast.kind, general.kind) << t;
    EXPECT_EQ(fast.integer, general.integer) << t;
    EXPECT_EQ(fast.real, general.real) << t;
    EXPECT_EQ(fast.real, std::strtod(t, nullptr)) << t;
  }
}

TEST(FieldParsing, WholeNumberDigitsDropBlanksSignAndLeadingZeros) {
  const std::pair<const char*, const char*> cases[] = {
      {"9223372036854775808", "9223372036854775808"}, {" +0009223372036854775808\t", "9223372036854775808"},
      {"-0018446744073709551616", "-18446744073709551616"}, {"+007", "7"}, {"-000", "0"}, {"0", "0"}};
  for (auto [in, out] : cases) EXPECT_EQ(whole_number_digits(in), out) << in;
}

}  // namespace
}  // namespace tessel_script
