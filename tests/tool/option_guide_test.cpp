// The option guide against the parser it describes: every option the parser
// takes is in the guide and nothing else is, each with the right kind (switch
// or value); `--help-all` and the man page carry the same entries; the tool
// prints the guide while `--help` keeps its short text.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "option_guide.hpp"
#include "options.hpp"
#include "tool_process.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace tessel_script;

// A message of parse_command_line, or "" when the line parses.
std::string parse_message(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"Tessel_Script"};
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    parse_command_line(static_cast<int>(argv.size()), argv.data());
  } catch (const command_line_error& e) {
    return e.what();
  }
  return "";
}

TEST(OptionGuide, NamesExactlyTheOptionsTheParserTakes) {
  std::set<std::string> guide_long, parser_long;
  std::set<char> guide_short, parser_short;
  for (const OptionEntry& e : option_guide()) {
    if (!e.long_name.empty()) {
      EXPECT_TRUE(guide_long.insert(std::string(e.long_name)).second) << e.long_name;
    }
    if (e.short_name != '\0') {
      EXPECT_TRUE(guide_short.insert(e.short_name).second) << e.short_name;
    }
    EXPECT_FALSE(e.summary.empty()) << e.long_name << e.short_name;
  }
  for (char c : refused_short_options()) EXPECT_TRUE(guide_short.insert(c).second) << c;
  for (const std::string& name : accepted_long_options()) parser_long.insert(name);
  for (char c : accepted_short_options()) parser_short.insert(c);
  EXPECT_EQ(guide_long, parser_long) << "an option is in the parser or in option_guide.cpp, not both";
  EXPECT_EQ(guide_short, parser_short);
}

TEST(OptionGuide, EachEntryTakesAValueExactlyWhenItShowsOne) {
  for (const OptionEntry& e : option_guide()) {
    if (!e.long_name.empty()) {
      const std::string option = "--" + std::string(e.long_name);
      if (e.value.empty()) {
        EXPECT_THAT(parse_message({option + "=x"}), HasSubstr("takes no value")) << option;
      } else {
        EXPECT_THAT(parse_message({option}), HasSubstr("requires a value")) << option;
      }
    }
    if (e.short_name != '\0' && !e.value.empty()) {
      const std::string option = std::string("-") + e.short_name;
      EXPECT_THAT(parse_message({option}), HasSubstr("requires a value")) << option;
    }
  }
  for (char c : refused_short_options()) {
    EXPECT_EQ(parse_message({std::string("-") + c, "x"}), std::string("-") + c + " option is not supported");
  }
}

// The man page with its roff escapes undone, for comparing with plain text.
std::string man_plain(std::string text) {
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"\\-", "-"}, {"\\&", ""}, {"\\e", "\\"}}) {
    for (std::size_t k = 0; (k = text.find(from, k)) != std::string::npos; k += to.size()) text.replace(k, from.size(), to);
  }
  return text;
}

TEST(OptionGuide, HelpAllAndManPageCarryEveryEntryWithItsDefault) {
  const std::string help = help_all_text();
  const std::string man = man_plain(man_page_text("9.9.9"));
  EXPECT_THAT(man, HasSubstr(".TH TESSEL_SCRIPT 1"));
  EXPECT_THAT(man, HasSubstr("Tessel 9.9.9"));
  for (const OptionEntry& e : option_guide()) {
    std::string line(e.summary);
    if (!e.default_text.empty()) line.append(" Default: ").append(e.default_text).append(".");
    std::string name = e.long_name.empty() ? std::string(1, '-') : std::string("--");
    if (e.long_name.empty()) {
      name.push_back(e.short_name);
    } else {
      name.append(e.long_name);
    }
    EXPECT_THAT(help, HasSubstr(name)) << name;
    EXPECT_THAT(help, HasSubstr("      " + line + "\n")) << name;
    EXPECT_THAT(man, HasSubstr("\n" + line + "\n")) << name;
  }
  // Groups in their fixed order, each once, in both.
  std::size_t help_at = 0, man_at = 0;
  for (const char* title : {"Input", "Channels and scales", "Embedding", "Models", "Output", "Pictures", "Run"}) {
    const std::size_t h = help.find(std::string("\n").append(title).append(":\n"));
    const std::size_t m = man.find(std::string(".SS ").append(title).append("\n"));
    ASSERT_NE(h, std::string::npos) << title;
    ASSERT_NE(m, std::string::npos) << title;
    EXPECT_GT(h, help_at) << title;
    EXPECT_GT(m, man_at) << title;
    help_at = h;
    man_at = m;
  }
  // No line of the page may start a roff request by accident.
  for (std::size_t k = 0; (k = man.find("\n'", k)) != std::string::npos; ++k) ADD_FAILURE() << "line starts with '";
}

TEST(OptionGuide, ToolPrintsItAndKeepsTheShortUsage) {
  const fs::path scratch = fs::temp_directory_path() / ("option_guide_test_" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  const std::string banners = "Init Tessel script, loading modules\nInitializing Tessel\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--help-all"}, banners + help_all_text()},
      {{"--help-a"}, banners + help_all_text()},
      {{"-i", "a.csv", "--help-all", "-o", "b.csv"}, banners + help_all_text()},
      {{"--he"}, banners + usage_text()},
      {{"--help"}, banners + usage_text()},
  };
  for (const Case& c : cases) {
    const tool_process::Outcome o = tool_process::run_tool(c.args, scratch);
    EXPECT_EQ(o.status, 0) << c.args[0];
    EXPECT_EQ(o.out, c.out) << c.args[0];
    EXPECT_EQ(o.err, "") << c.args[0];
  }
  EXPECT_THAT(usage_text(), ::testing::Not(HasSubstr("help-all")));
  fs::remove_all(scratch);
}

}  // namespace
