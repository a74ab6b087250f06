#include <tessel/number_text.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct DoubleCase {
  double value;
  const char* text;
};

class FormatDouble : public ::testing::TestWithParam<DoubleCase> {};

// Expected texts are Python's repr of the same doubles.
TEST_P(FormatDouble, MatchesShortestRoundTripRule) {
  EXPECT_EQ(tessel::format_double(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FormatDouble,
    ::testing::Values(DoubleCase{1.0, "1.0"}, DoubleCase{0.25, "0.25"}, DoubleCase{0.0, "0.0"},
                      DoubleCase{-0.0, "-0.0"}, DoubleCase{1e-05, "1e-05"}, DoubleCase{0.0001, "0.0001"},
                      DoubleCase{0.00012345, "0.00012345"}, DoubleCase{9.99e-05, "9.99e-05"},
                      DoubleCase{1e16, "1e+16"}, DoubleCase{9999999999999998.0, "9999999999999998.0"},
                      DoubleCase{1.5e16, "1.5e+16"}, DoubleCase{123456.789, "123456.789"},
                      DoubleCase{-2.5, "-2.5"}, DoubleCase{1e100, "1e+100"}, DoubleCase{1.25e-300, "1.25e-300"},
                      DoubleCase{static_cast<double>(1.1f), "1.100000023841858"}, DoubleCase{100.0, "100.0"},
                      DoubleCase{std::numeric_limits<double>::quiet_NaN(), "nan"},
                      DoubleCase{std::numeric_limits<double>::infinity(), "inf"},
                      DoubleCase{-std::numeric_limits<double>::infinity(), "-inf"}));

TEST(FormatFloat, UsesSinglePrecisionShortestDigits) {
  EXPECT_EQ(tessel::format_float(1.1f), "1.1");
  EXPECT_EQ(tessel::format_float(1.0f), "1.0");
  EXPECT_EQ(tessel::format_float(16777216.0f), "16777216.0");
  EXPECT_EQ(tessel::format_float(3.4028235e38f), "3.4028235e+38");
  EXPECT_EQ(tessel::format_float(std::nanf("")), "nan");
}

struct DurationCase {
  double seconds;
  const char* text;
};

class FormatDuration : public ::testing::TestWithParam<DurationCase> {};

// Expected texts are Python's str of datetime.timedelta(seconds=...).
TEST_P(FormatDuration, MatchesTimedeltaText) {
  EXPECT_EQ(tessel::format_duration(GetParam().seconds), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Texts, FormatDuration,
                         ::testing::Values(DurationCase{0.0, "0:00:00"}, DurationCase{1.25, "0:00:01.250000"},
                                           DurationCase{7384.0, "2:03:04"}, DurationCase{0.000001, "0:00:00.000001"},
                                           DurationCase{86400.0, "1 day, 0:00:00"},
                                           DurationCase{2 * 86400.0 + 3661.5, "2 days, 1:01:01.500000"}));

}  // namespace
