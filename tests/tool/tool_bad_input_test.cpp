// Bad input for Tessel_Script, one table of cases: what the user hands the tool
// (bytes, a path that is not a readable file, a place the output cannot go)
// and what must come of it: the exit status, a message naming the fault, and
// the output path afterwards (an earlier output kept byte for byte, nothing
// created, or a valid embedding table). No leftover temporary file either way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tool_process.hpp"

namespace {

namespace fs = std::filesystem;
using tool_process::Outcome;
using tool_process::slurp;
using tool_process::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

enum class Input { bytes, folder, missing, unreadable };
enum class Output {
  kept,            // an earlier output file stands at the path
  missing_folder,  // the output's folder does not exist
  locked_folder,   // the output's folder is not writable (an earlier output stands in it)
  system_folder,   // a kernel folder that refuses new files, even to root
  folder,          // the output path is itself a folder
  file_as_folder,  // the output's "folder" is an earlier output file
};
enum class After { unchanged, absent, valid_table };

struct BadInputCase {
  const char* name;
  Input input;
  std::string bytes;
  std::vector<std::string> extra;  // options beyond -i, -o and --seed
  Output output;
  int status;
  std::string message;  // fragment of standard output or error
  After after;
  std::size_t rows = 0;  // of a valid table
};

void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

const std::string earlier_output = "Tessel_1_,Tessel_2_\r\n1.0,1.0\r\n";

// Three groups of events in three measurements, identifier last.
// A header of `columns` names and `rows` rows as wide.
std::string wide_table(int rows, int columns) {
  std::string text;
  for (int k = 0; k < columns; ++k) text += (k ? ",c" : "c") + std::to_string(k);
  text += '\n';
  for (int r = 0; r < rows; ++r) {
    for (int k = 0; k < columns; ++k) text += (k ? ",1." : "1.") + std::to_string((r * 7 + k) % 10);
    text += '\n';
  }
  return text;
}

std::string clustered(int n, int from = 0) {
  std::string text;
  for (int i = from; i < from + n; ++i) {
    const int g = i % 3;
    text += std::to_string(10 * g + (i * 37 % 11) * 0.1) + "," + std::to_string(-4 * g + (i * 53 % 13) * 0.1) + "," +
            std::to_string(g + (i * 29 % 7) * 0.1) + ",e" + std::to_string(i) + "\n";
  }
  return text;
}

std::string repeated(int n, const std::string& row) {
  std::string text;
  for (int i = 0; i < n; ++i) text += row + std::to_string(i) + "\n";
  return text;
}

// The tool's own process folder: procfs creates no files there, whoever asks.
const std::string system_folder = "/proc/self";
const std::string system_output = system_folder + "/tessel_bad_input_out.csv";

// Why files can be created in `folder` after all (empty when they cannot):
// then the case has nothing to show on this machine.
std::string creates_files_in(const std::string& folder) {
  const std::string probe = folder + "/tessel_bad_input_probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return "";
  ::close(fd);
  ::unlink(probe.c_str());
  return folder + " accepts new files on this machine (it is not a procfs mount)";
}

const std::string ten_megabytes(10'000'000, '7');

std::vector<BadInputCase> cases() {
  const std::string head = "FSC-A,SSC-A,CD3,Event\n";
  const std::string reading_fault = "\nIt arose while reading the event table.";
  return {
      {"empty_file", Input::bytes, "", {}, Output::kept, 1,
       "the event table holds no data rows after its first line" + reading_fault, After::unchanged},
      {"first_line_without_line_end", Input::bytes, "FSC-A,SSC-A,Event", {}, Output::kept, 1,
       "holds no data rows after its first line", After::unchanged},
      {"only_blank_lines_after_the_first", Input::bytes, head + "\n  \r\n\t\r\r\n", {}, Output::kept, 1,
       "holds no data rows after its first line", After::unchanged},
      {"binary_garbage", Input::bytes, std::string("\x7f" "ELF\x02\x01\n\x01\x02,\xff\x00\n\x03,\x04\n", 17), {},
       Output::kept, 1, "the event table is not text: byte 12 is a NUL byte",
       After::unchanged},
      {"invalid_utf8_measurement", Input::bytes, "a,b,id\n1,\xff\xfe,e1\n2,3,e2\n", {}, Output::kept, 1,
       "measurement column 2 (\"b\") is not numeric: data row 1 (line 2) holds \"\\xff\\xfe\"", After::unchanged},
      {"invalid_utf8_column_name", Input::bytes, "a,\xc3\x28\x01,id\n1,x,e1\n", {}, Output::kept, 1,
       "measurement column 2 (\"\\xc3(\\x01\") is not numeric", After::unchanged},
      {"ten_megabyte_number", Input::bytes, "a,b,id\n1," + ten_megabytes + ",e1\n2,3,e2\n", {}, Output::kept, 1,
       "measurement column 2 (\"b\") holds a value beyond single precision in data row 1 (line 2)",
       After::unchanged},
      {"ten_megabyte_quoted_text", Input::bytes, "a,b,id\n1,\"x" + ten_megabytes + "\",e1\n", {}, Output::kept, 1,
       "holds \"x" + ten_megabytes.substr(0, 79) + "...\"\n", After::unchanged},
      {"row_wider_than_the_first", Input::bytes, head + clustered(2) + "1,2,3,e9,extra\n", {}, Output::kept, 1,
       "line 4 of the event table has 5 fields, but the first data row has 4", After::unchanged},
      {"text_measurement_column", Input::bytes, "Cell,g1,g2\nc1,1,high\nc2,2,low\n", {"--isOmnyra"}, Output::kept, 1,
       "measurement column 3 (\"g2\") is not numeric: data row 1 (line 2) holds \"high\"", After::unchanged},
      {"infinite_measurement", Input::bytes, head + clustered(3) + "1,-Infinity,2,e3\n", {}, Output::kept, 1,
       "measurement column 2 (\"SSC-A\") holds an infinite value in data row 4 (line 5)", After::unchanged},
      {"measurement_beyond_single_precision", Input::bytes, head + clustered(1) + "1,2,1e39,e3\n", {}, Output::kept, 1,
       "measurement column 3 (\"CD3\") holds a value beyond single precision in data row 2 (line 3)",
       After::unchanged},
      {"not_a_number_measurement", Input::bytes, head + "NaN,1,2,e0\n" + clustered(3), {}, Output::kept, 1,
       "measurement column 1 (\"FSC-A\") holds a missing (not-a-number) value in data row 1 (line 2)",
       After::unchanged},
      {"single_column_cytometry", Input::bytes, "Event\ne1\ne2\ne3\n", {}, Output::kept, 1,
       "the event table has only its identifier column; there is nothing to embed", After::unchanged},
      {"fewer_events_than_pairs_need", Input::bytes, head + clustered(5), {}, Output::kept, 1,
       "Too few points to build pairs: 5 points, but 10 neighbours and 20 further points per point need at least 30", After::unchanged},
      // Junk: refused as soon as it is known, before it costs memory.
      {"nul_bytes_after_the_header", Input::bytes, head + std::string(100000, '\0'), {}, Output::kept, 1,
       "the event table is not text: byte 23 is a NUL byte", After::unchanged},
      {"one_row_under_a_wide_header", Input::bytes, wide_table(1, 3000), {}, Output::kept, 1,
       "Too few points to build pairs: 1 points, but 10 neighbours and 20 further points per point need at least 30",
       After::unchanged},
      {"parameter_refused_by_the_estimator", Input::bytes, head + clustered(40), {"-n", "0"}, Output::kept, 1,
       "The number of nearest neighbors can't be less than 1", After::unchanged},
      {"all_events_identical", Input::bytes, head + repeated(50, "1.5,2,3,e"), {}, Output::kept, 0,
       "Saved Tessel files", After::valid_table, 50},
      {"many_duplicates_among_distinct_events", Input::bytes,
       head + repeated(150, "1.5,2,3,d") + clustered(50) + repeated(20, "20.5,-8,2,d"), {}, Output::kept, 0,
       "Saved Tessel files", After::valid_table, 220},
      {"input_is_a_folder", Input::folder, "", {}, Output::kept, 1, "': Is a directory", After::unchanged},
      {"input_missing", Input::missing, "", {}, Output::kept, 1, "': No such file or directory", After::unchanged},
      {"input_unreadable", Input::unreadable, head + clustered(40), {}, Output::kept, 1, "': Permission denied",
       After::unchanged},
      {"output_folder_missing", Input::bytes, head + clustered(40), {}, Output::missing_folder, 1,
       "its folder " + (fs::temp_directory_path() / "tessel_bad_input_").string(), After::absent},
      {"output_folder_is_a_file", Input::bytes, head + clustered(40), {}, Output::file_as_folder, 1,
       "/out/out.csv/table.csv': its folder " + (fs::temp_directory_path() / "tessel_bad_input_").string(),
       After::unchanged},
      {"output_folder_not_writable", Input::bytes, head + clustered(40), {}, Output::locked_folder, 1,
       "cannot create files in", After::unchanged},
      // Whether the check or the write itself refuses depends on the user; either names the path.
      {"output_in_a_system_folder", Input::bytes, head + clustered(40), {}, Output::system_folder, 1,
       "cannot write the embedding table '" + system_output + "': ", After::absent},
      {"output_is_a_folder", Input::bytes, head + clustered(40), {}, Output::folder, 1,
       "': it is a folder\nIt arose while checking the output path.",
       After::unchanged},
  };
}

class BadInput : public ::testing::TestWithParam<BadInputCase> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tessel_bad_input_" + std::to_string(::getpid()) + "_" + GetParam().name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (const auto& p : {dir_ / "in.csv", dir_ / "out"}) {
      std::error_code ignored;
      fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_P(BadInput, StatusMessageAndOutputPath) {
  const BadInputCase& c = GetParam();
  fs::path input = dir_ / "in.csv";
  switch (c.input) {
    case Input::bytes: write_file(input, c.bytes); break;
    case Input::folder: fs::create_directory(input); break;
    case Input::missing: break;
    case Input::unreadable:
      write_file(input, c.bytes);
      fs::permissions(input, fs::perms::none);
      if (::access(input.c_str(), R_OK) == 0) GTEST_SKIP() << "this user reads files whatever their mode (root)";
      break;
  }
  fs::path folder = dir_ / "out";
  fs::create_directory(folder);
  fs::path output = folder / "out.csv";
  switch (c.output) {
    case Output::kept: write_file(output, earlier_output); break;
    case Output::missing_folder: output = dir_ / "no such folder" / "out.csv"; break;  // stays absent
    case Output::locked_folder:
      write_file(output, earlier_output);
      fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
      if (::access(folder.c_str(), W_OK) == 0) GTEST_SKIP() << "this user writes into any folder (root)";
      break;
    case Output::system_folder: {
      const std::string reason = creates_files_in(system_folder);
      if (!reason.empty()) GTEST_SKIP() << reason;
      output = system_output;
      break;
    }
    case Output::folder: output = folder; break;
    case Output::file_as_folder:
      write_file(output, earlier_output);
      output = output / "table.csv";
      break;
  }

  std::vector<std::string> args = {"-i", input.string(), "-o", output.string(), "--seed", "5"};
  if (c.output == Output::file_as_folder) output = folder / "out.csv";
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  const Outcome o = tool_process::run_tool(args, dir_);
  const std::string said = o.out + o.err;
  EXPECT_EQ(o.status, c.status) << said;
  EXPECT_THAT(said, HasSubstr(c.message));
  if (c.status != 0) {
    // One short report, whatever the size of the fault.
    EXPECT_LT(said.size(), 2000u);
    EXPECT_THAT(o.out, Not(HasSubstr("Tessel pipeline took")));
  }
  switch (c.after) {
    case After::unchanged:
      if (c.output == Output::folder) {
        EXPECT_TRUE(fs::is_directory(output));
      } else {
        EXPECT_EQ(slurp(output), earlier_output);
      }
      break;
    case After::absent: EXPECT_FALSE(fs::exists(output)); break;
    case After::valid_table:
      EXPECT_EQ(tool_process::table_problem(slurp(output), c.rows, "Tessel_1_,Tessel_2_"), "");
      break;
  }
  // The temporary file of an unfinished table never stays behind.
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_EQ(entry.path().filename(), "out.csv") << "left behind: " << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, BadInput, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<BadInputCase>& info) { return info.param.name; });

}  // namespace
