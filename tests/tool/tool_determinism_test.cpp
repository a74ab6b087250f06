// Repeatability of Tessel_Script: a seeded run gives the same bytes whatever the
// thread count and however often it is repeated; unseeded runs really are
// unseeded (they differ) and still give valid tables.
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_process.hpp"

namespace {

namespace fs = std::filesystem;
using tool_process::slurp;

class ToolDeterminism : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("tessel_determinism_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // 300 events in four groups of unequal spread over six channels.
    std::string text = "FSC-A,SSC-A,CD3,CD4,CD8,CD19,Event\n";
    for (int i = 0; i < rows; ++i) {
      const int g = i % 4;
      for (int k = 0; k < 6; ++k) {
        const double centre = ((g + k) % 4) * 6.0 - g;
        text += std::to_string(centre + (1 + g) * 0.3 * std::sin(i * 1.3 + k * 0.7)) + ",";
      }
      text += "ev" + std::to_string(i) + "\n";
    }
    tool_process::write_file(dir_ / "events.csv", text);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // The embedding table of one run (empty when the run failed).
  static std::string embed(const std::string& name, const std::vector<std::string>& extra) {
    const fs::path out = dir_ / name;
    std::vector<std::string> args = {"-i", (dir_ / "events.csv").string(), "-o", out.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const tool_process::Outcome o = tool_process::run_tool(args, dir_);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    return o.status == 0 ? slurp(out) : std::string();
  }

  static constexpr int rows = 300;
  static fs::path dir_;
};

fs::path ToolDeterminism::dir_;

TEST_F(ToolDeterminism, SeededRunsRepeatByteForByteWhateverTheThreadCount) {
  const std::string first = embed("seeded_1.csv", {"--seed", "7", "--threads", "1"});
  ASSERT_EQ(tool_process::table_problem(first, rows, "Tessel_1_,Tessel_2_"), "");
  for (const char* threads : {"1", "2", "3"}) {
    EXPECT_EQ(embed(std::string("seeded_") + threads + "b.csv", {"--seed", "7", "--threads", threads}), first)
        << threads << " threads";
  }
  // The seed matters: another seed gives another layout.
  EXPECT_NE(embed("seeded_other.csv", {"--seed", "8", "--threads", "2"}), first);
}

TEST_F(ToolDeterminism, UnseededRunsDifferYetBothAreValidTables) {
  const std::string a = embed("unseeded_a.csv", {"-r", "U"});
  const std::string b = embed("unseeded_b.csv", {"-r", "U"});
  EXPECT_EQ(tool_process::table_problem(a, rows, "Tessel_1_U,Tessel_2_U"), "");
  EXPECT_EQ(tool_process::table_problem(b, rows, "Tessel_1_U,Tessel_2_U"), "");
  EXPECT_NE(a, b);
}

}  // namespace
