// Input texts inside messages: cut, escaped where a terminal could be upset,
// left alone where they are plain UTF-8.
#include <string>

#include <gtest/gtest.h>

#include "shown_text.hpp"

namespace tessel_script {
namespace {

TEST(ShownText, EscapesControlsBackslashesAndBytesThatAreNotUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"CD3 (ü, 中, 😀)", "CD3 (ü, 中, 😀)"},
      {"a\tb\nc\x1b[31m\x7f", "a\\x09b\\x0ac\\x1b[31m\\x7f"},
      {"C:\\path", "C:\\\\path"},
      {"\xc0\xaf", "\\xc0\\xaf"},          // overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // beyond U+10FFFF
      {"\xe4\xb8", "\\xe4\\xb8"},          // cut sequence
      {"\xff", "\\xff"},
      {std::string("a\0b", 3), "a\\x00b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shown_text(in, 80), out) << out;
}

TEST(ShownText, CutsAtTheLimitWithoutSplittingACharacter) {
  EXPECT_EQ(shown_text("abcdef", 6), "abcdef");
  EXPECT_EQ(shown_text("abcdef", 4), "abcd...");
  EXPECT_EQ(shown_text("ab\xc3\xbc" "cd", 3), "ab\xc3\xbc...");
  EXPECT_EQ(shown_text(std::string(1000, '\x01'), 2), "\\x01\\x01...");
}

TEST(ShownText, ColumnNameOnlyWhenThereIsOnePerColumn) {
  const std::vector<std::string> names = {"FSC-A", "CD\"3"};
  EXPECT_EQ(quoted_name(names, 2, 1), " (\"CD\"3\")");
  EXPECT_EQ(quoted_name(names, 3, 1), "");
  EXPECT_EQ(quoted_name({std::string(100, 'x')}, 1, 0), " (\"" + std::string(80, 'x') + "...\")");
}

}  // namespace
}  // namespace tessel_script
