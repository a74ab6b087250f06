// The embedding table as bytes (header, identifiers, number texts, CR LF,
// quoting), the shift to a minimum of 1, and the guarantee that a failed write
// leaves an existing output exactly as it was.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "output/embedding_table.hpp"
#include "job.hpp"
#include "tool_process.hpp"

namespace tessel_script {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class EmbeddingTableFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tessel_embedding_table_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    return names;
  }
  fs::path dir_;
};

const float nan_f = std::numeric_limits<float>::quiet_NaN();

// Three rows of a 2-D layout with texts that differ between the two layouts.
tessel::FloatMatrix example_layout() {
  return tessel::FloatMatrix(3, 2, {1.1f, 1.0f, 1e-5f, 123456.79f, nan_f, -0.5f});
}

TEST_F(EmbeddingTableFile, CytometryBytes) {
  auto out = dir_ / "out.csv";
  write_embedding_table(out.string(), Layout::cytometry, embedding_column_names(2, "R"), {}, example_layout());
  EXPECT_EQ(slurp(out),
            "Tessel_1_R,Tessel_2_R\r\n"
            "1.1,1.0\r\n"
            "1e-05,123456.79\r\n"
            "nan,-0.5\r\n");
}

TEST_F(EmbeddingTableFile, SequencingBytesWithIdentifiersAndQuoting) {
  auto out = dir_ / "out.csv";
  std::vector<std::string> ids = {"a,b", "say \"hi\"", "nan"};
  write_embedding_table(out.string(), Layout::sequencing, embedding_column_names(2, "run,1"), ids,
                        example_layout());
  EXPECT_EQ(slurp(out),
            "CellId,\"Tessel_1_run,1\",\"Tessel_2_run,1\"\r\n"
            "\"a,b\",1.100000023841858,1.0\r\n"
            "\"say \"\"hi\"\"\",9.999999747378752e-06,123456.7890625\r\n"
            "nan,nan,-0.5\r\n");
}

// The printed line of header names: always single quotes, whatever the run
// identifier holds, with the characters that would break the line or the
// quoting escaped.
struct ListCase {
  std::vector<std::string> names;
  const char* printed;
};

TEST(EmbeddingTableText, PrintedListAlwaysInSingleQuotes) {
  const ListCase cases[] = {
      {{"Tessel_1_R", "Tessel_2_R"}, "['Tessel_1_R', 'Tessel_2_R']"},
      {{"Tessel_1_"}, "['Tessel_1_']"},
      {{}, "[]"},
      {{"Tessel_1_it's"}, "['Tessel_1_it\\'s']"},
      {{"Tessel_1_say \"hi\""}, "['Tessel_1_say \"hi\"']"},
      {{"Tessel_1_q'\""}, "['Tessel_1_q\\'\"']"},
      {{"a\\b", "l\nf\r\t", std::string("nul\0bell\x07", 9)}, "['a\\\\b', 'l\\nf\\r\\t', 'nul\\x00bell\\x07']"},
      {{"caf\xc3\xa9"}, "['caf\xc3\xa9']"},  // UTF-8 text passes as it is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printed_name_list(c.names), c.printed) << ::testing::PrintToString(c.names);
  }
}

TEST(EmbeddingTableText, NamesAndFields) {
  EXPECT_EQ(embedding_column_names(3, ""), (std::vector<std::string>{"Tessel_1_", "Tessel_2_", "Tessel_3_"}));
  const std::pair<const char*, const char*> fields[] = {
      {"plain", "plain"}, {"a,b", "\"a,b\""}, {"x\"y", "\"x\"\"y\""}, {"l\nf", "\"l\nf\""},
      {"c\rr", "\"c\rr\""}, {" blank ", " blank "}, {"", ""}, {"'single'", "'single'"},
  };
  for (auto [in, out] : fields) EXPECT_EQ(csv_field(in), out) << in;
}

TEST_F(EmbeddingTableFile, SequencingRunKeepsWholeNumberIdentifiersBeyond64Bits) {
  // Sixty keys from 2^63 upward (the double nearest to each is the same) with
  // real measurements in three groups: every key must come back as written.
  std::string input = "CellId,a,b,c\n";
  std::vector<std::string> keys;
  for (int i = 0; i < 60; ++i) {
    keys.push_back(std::to_string(9223372036854775808ull + static_cast<unsigned>(i)));
    const double g = 10.0 * (i % 3);
    input += keys.back() + "," + std::to_string(g + 0.25 * (i % 7)) + "," + std::to_string(g - 0.5 * (i % 5)) + "," +
             std::to_string(0.125 * i) + "\n";
  }
  const fs::path in = dir_ / "long_keys.csv", out = dir_ / "out.csv";
  tool_process::write_file(in, input);
  const auto run = tool_process::run_tool({"-i", in.string(), "-o", out.string(), "--isOmnyra", "--seed", "3"}, dir_);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto rows = tool_process::table_rows(slurp(out));
  ASSERT_EQ(rows.size(), keys.size() + 1);
  for (std::size_t r = 0; r < keys.size(); ++r) EXPECT_EQ(rows[r + 1].at(0), keys[r]) << "row " << r;
}

TEST_F(EmbeddingTableFile, ReplacesAnExistingOutputKeepingItsMode) {
  auto out = dir_ / "out.csv";
  std::ofstream(out) << "old contents that are longer than the new table\n";
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  write_embedding_table(out.string(), Layout::cytometry, {"a"}, {}, tessel::FloatMatrix(1, 1, {2.0f}));
  EXPECT_EQ(slurp(out), "a\r\n2.0\r\n");
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(files(), std::vector<std::string>{"out.csv"});
}

TEST_F(EmbeddingTableFile, WritesThroughASymbolicLink) {
  auto target = dir_ / "target.csv";
  auto link = dir_ / "link.csv";
  std::ofstream(target) << "old";
  fs::create_symlink(target, link);
  write_embedding_table(link.string(), Layout::cytometry, {"a"}, {}, tessel::FloatMatrix(1, 1, {2.0f}));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(target), "a\r\n2.0\r\n");
}

TEST_F(EmbeddingTableFile, FailedWriteLeavesExistingOutputAndNoTemporaryFile) {
  auto out = dir_ / "out.csv";
  const std::string old = "precious earlier result\r\n";
  std::ofstream(out) << old;
  // A file-size limit makes the write fail part way through a large table.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 4096;
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string message;
  try {
    write_embedding_table(out.string(), Layout::cytometry, {"a", "b"}, {}, tessel::FloatMatrix(200000, 2));
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_THAT(message, HasSubstr("cannot write the embedding table '" + out.string() + "': File too large"));
  EXPECT_EQ(slurp(out), old);
  EXPECT_EQ(files(), std::vector<std::string>{"out.csv"});
}

TEST_F(EmbeddingTableFile, UnwritableDestinationsFailCleanly) {
  const tessel::FloatMatrix one(1, 1, {2.0f});
  struct Case {
    std::string path;
    const char* reason;
  };
  const Case cases[] = {
      {"/dev/full", "No space left on device"},
      {(dir_ / "no_such_folder" / "out.csv").string(), "cannot create a temporary file"},
      {dir_.string(), "it is a folder"},
  };
  for (const auto& c : cases) {
    try {
      write_embedding_table(c.path, Layout::cytometry, {"a"}, {}, one);
      ADD_FAILURE() << c.path << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("cannot write the embedding table '" + c.path + "'"));
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
  }
  EXPECT_TRUE(files().empty());
  EXPECT_THROW(write_embedding_table((dir_ / "x").string(), Layout::sequencing, {"a"}, {"only one id"},
                                     tessel::FloatMatrix(2, 1)),
               std::invalid_argument);
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

struct ShiftCase {
  const char* name;
  std::vector<float> column;
  std::vector<float> shifted;
};

TEST(ShiftToOne, SmallestValueComesOutAtOneInSinglePrecision) {
  // -7.0000005 is the float just below -7 with its last bit set: m - 1 rounds
  // to -8, so the smallest value lands just below 1.
  const float below_minus_seven = std::nextafter(-7.0f, -8.0f);
  const ShiftCase cases[] = {
      {"all -3.5", {-3.5f, -3.5f, -3.5f}, {1.0f, 1.0f, 1.0f}},
      {"mixed signs", {2.0f, -1.0f, 0.5f}, {4.0f, 1.0f, 2.5f}},
      {"already at one", {1.0f, 3.0f}, {1.0f, 3.0f}},
      {"inexact m - 1", {below_minus_seven, 0.0f}, {below_minus_seven + 8.0f, 8.0f}},
  };
  for (const auto& c : cases) {
    tessel::FloatMatrix m(c.column.size(), 2);
    for (std::size_t r = 0; r < c.column.size(); ++r) {
      m(r, 0) = c.column[r];
      m(r, 1) = 10.0f * static_cast<float>(r);  // the other column shifts on its own
    }
    shift_to_one(m);
    for (std::size_t r = 0; r < c.column.size(); ++r) {
      EXPECT_EQ(m(r, 0), c.shifted[r]) << c.name << " row " << r;
      EXPECT_EQ(m(r, 1), 1.0f + 10.0f * static_cast<float>(r)) << c.name << " row " << r;
    }
  }
  EXPECT_LT(below_minus_seven + 8.0f, 1.0f);

  tessel::FloatMatrix with_nan(2, 1, {5.0f, nan_f});
  shift_to_one(with_nan);
  EXPECT_TRUE(std::isnan(with_nan(0, 0)));
}

}  // namespace
}  // namespace tessel_script
