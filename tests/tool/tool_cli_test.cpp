// Tessel_Script as a user runs it: a spawned process on real files in a
// temporary folder. Covers the outcome of every kind of command line and job
// failure (message and exit status), the GNU option edge cases, both table
// layouts end to end. Bad input and an earlier output left intact:
// tool_bad_input_test; seeded repeats: tool_determinism_test.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tool_process.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using tool_process::Outcome;
using tool_process::slurp;

std::vector<std::string> split_lines(const std::string& text, const std::string& end = "\n") {
  std::vector<std::string> lines;
  std::size_t start = 0, k;
  while ((k = text.find(end, start)) != std::string::npos) {
    lines.push_back(text.substr(start, k - start));
    start = k + end.size();
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

const std::string banners = "Init Tessel script, loading modules\nInitializing Tessel\n";

const std::string usage =
    "\n       Tessel commandline tool\n       -------------------------\n\n       The options are as follows:\n\n"
    "       -i [inputfile]\n       --input=[inputfile]\n              CSV file\n\n"
    "       -o [outputfile]\n       --output=[outputfile]\n"
    "              The name of the file to which the output will be written\n\n"
    "       -v\n              Verbose. Print  to the stdoutput extra details of what is happening\n\n    \n";

const std::string no_input =
    "No input file was provided.\nYou need to specify an input file\n(e.g. Tessel -i path/to/your/file/foo.cef)\n\n";
const std::string no_output =
    "No output file was provided.\nYou need to specify an output file\n(e.g. Tessel -o path/to/your/file/bar.cef)\n\n";

std::string report(const std::string& kind_and_message, const std::string& stage) {
  return "There was an error\n" + kind_and_message + "\nIt arose " + stage +
         ".\n\nCheck that Tessel is installed correctly.\n";
}

class ToolRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("tessel_cli_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Three well separated groups of events, identifier last (cytometry) or
    // first (sequencing; with a comma and a missing identifier).
    std::ofstream cyto(dir_ / "events.csv");
    std::ofstream seq(dir_ / "cells.csv");
    cyto << "FSC-A,SSC-A,CD3,Event\n";
    seq << "Cell,g1,g2,g3\n";
    for (int i = 0; i < 60; ++i) {
      int g = i % 3;
      double a = 10.0 * g + std::sin(i * 1.7), b = -5.0 * g + std::cos(i * 0.9), c = 2.0 * g + std::sin(i * 0.3);
      cyto << a << "," << b << "," << c << ",ev" << i << "\n";
      std::string id = "c";
      id += std::to_string(i);
      if (i == 1) id = "\"cell,1\"";
      if (i == 2) id = "NA";
      seq << id << "," << a << "," << b << "," << c << "\r\n";
    }
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static std::string path(const std::string& name) { return (dir_ / name).string(); }

  static Outcome run(const std::vector<std::string>& args, bool posixly_correct = false) {
    return tool_process::run_tool(args, dir_, posixly_correct);
  }

  static fs::path dir_;
};

fs::path ToolRun::dir_;

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;  // exact standard output after the two banners
  std::string err;  // fragment of standard error ("" = empty)
  bool posixly_correct = false;
};

TEST_F(ToolRun, CommandLineOutcomes) {
  const std::string in = path("events.csv"), out = path("never.csv");
  const CommandLineCase cases[] = {
      {"empty command line", {}, 0, usage, ""},
      {"-- alone", {"--"}, 0, usage, ""},
      {"-h", {"-h"}, 0, usage, ""},
      {"--help", {"--help"}, 0, usage, ""},
      {"help acts before any file is touched", {"-i", in, "-o", out, "-h"}, 0, usage, ""},
      {"unknown option", {"-x"}, 2, "", "unrecognized option '-x'"},
      {"whole line parsed before -h acts", {"-h", "-x"}, 2, "", "unrecognized option '-x'"},
      {"missing value", {"-i", in, "-o"}, 2, "", "option '-o' requires a value"},
      {"-s last misses its value", {"-i", in, "-o", out, "-s"}, 2, "", "option '-s' requires a value"},
      {"value for a flag", {"--isOmnyra=yes"}, 2, "", "option '--isOmnyra' takes no value"},
      {"ambiguous abbreviation", {"--n", "5"}, 2, "", "option '--n' is ambiguous"},
      {"-md 3 reads d as the ratio", {"-i", in, "-o", out, "-md", "3"}, 2, "", "invalid value 'd' for option -m"},
      {"whole number wanted", {"-i", in, "-o", out, "--n_dims=2.5"}, 2, "", "invalid value '2.5' for option --n_dims"},
      {"out of range", {"-i", in, "-o", out, "-n", "99999999999"}, 2, "", "value '99999999999' for option -n is out of range"},
      {"no input path", {"-o", out}, 2, no_input, ""},
      {"both paths missing: input message only", {"-v"}, 2, no_input, ""},
      {"--input= is an empty path", {"--input=", "-o", out}, 2, no_input, ""},
      {"lone -", {"-"}, 2, no_input, ""},
      {"only other arguments", {"a.csv", "b.csv"}, 2, no_input, ""},
      {"POSIXLY_CORRECT stops at the first other argument", {"x", "-i", in, "-o", out}, 2, no_input, "", true},
      {"no output path", {"-i", in}, 2, no_output, ""},
      {"-i takes -o as its path", {"-i", "-o", "b.csv"}, 2, no_output, ""},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.args, c.posixly_correct);
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.out, banners + c.out) << c.name;
    if (std::string(c.err).empty()) {
      EXPECT_EQ(o.err, "") << c.name;
    } else {
      EXPECT_THAT(o.err, HasSubstr(c.err)) << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(ToolRun, RefusedOptionsSayOnlyThatTheyAreNotSupported) {
  for (const char* letter : {"f", "d", "t", "T", "S", "g", "k", "b"}) {
    const std::string option = std::string("-") + letter;
    Outcome o = run({"-i", path("events.csv"), option, "5"});
    EXPECT_EQ(o.status, 2) << option;
    EXPECT_EQ(o.out, banners) << option;
    EXPECT_EQ(o.err, option + " option is not supported\n") << option;
  }
}

struct JobFailureCase {
  const char* name;
  std::vector<std::string> extra;
  std::string input;  // file name under the test folder, or a path
  std::string output;
  std::string progress;  // exact progress lines before the report
  std::string report;
};

TEST_F(ToolRun, JobFailuresReportAndExitWithStatusOne) {
  std::ofstream(dir_ / "text.csv") << "a,b,id\n1,x,e1\n";
  std::ofstream(dir_ / "nan.csv") << "FSC-A,CD3,id\n1,2,e1\n3,nan,e2\n";
  std::ofstream(dir_ / "header_only.csv") << "FSC-A,CD3,id\n";
  std::ofstream(dir_ / "ids_only.csv") << "Cell\nc1\nc2\n";
  const std::string reading = "Start reading CSV in chunks\n";
  const std::string embedding =
      reading + "Start reading CSV file for Halvix Tessel\nArray read it dimensions:  (60, 4)\nStart embedding\n";
  const std::string written = embedding + "Finished Tessel embedding\n['Tessel_1_', 'Tessel_2_']\n";
  const JobFailureCase cases[] = {
      {"missing input", {}, path("absent.csv"), path("o.csv"), reading,
       report("std::runtime_error: cannot open the event table '" + path("absent.csv") +
                  "': No such file or directory",
              "while reading the event table")},
      {"missing input and missing output folder: the input is reported", {}, path("absent.csv"),
       path("no such folder/o.csv"), reading,
       report("std::runtime_error: cannot open the event table '" + path("absent.csv") +
                  "': No such file or directory",
              "while reading the event table")},
      {"input is a folder and the output folder is missing", {}, dir_.string(), path("no such folder/o.csv"),
       reading,
       report("std::runtime_error: cannot read the event table '" + dir_.string() + "': Is a directory",
              "while reading the event table")},
      {"only a first line", {}, path("header_only.csv"), path("o.csv"), reading,
       report("std::invalid_argument: the event table holds no data rows after its first line",
              "while reading the event table")},
      {"nothing but identifiers", {"--isOmnyra"}, path("ids_only.csv"), path("o.csv"), reading,
       report("std::invalid_argument: the event table has only its identifier column; there is nothing to embed",
              "while reading the event table")},
      {"text measurement", {}, path("text.csv"), path("o.csv"), reading,
       report("std::invalid_argument: measurement column 2 (\"b\") is not numeric: data row 1 (line 2) holds \"x\"",
              "while reading the event table")},
      {"not-a-number measurement", {}, path("nan.csv"), path("o.csv"), reading,
       report("std::invalid_argument: measurement column 2 (\"CD3\") holds a missing (not-a-number) value in "
              "data row 2 (line 3); every measurement must be a finite number",
              "while reading the event table")},
      {"-n 0", {"-n", "0"}, path("events.csv"), path("o.csv"), embedding,
       report("std::invalid_argument: The number of nearest neighbors can't be less than 1", "while embedding")},
      {"-c 1", {"-c", "1"}, path("events.csv"), path("o.csv"), embedding,
       report("std::invalid_argument: The number of projection dimensions must be at least 2", "while embedding")},
      {"nan ratio", {"-m", "nan"}, path("events.csv"), path("o.csv"), embedding,
       report("std::invalid_argument: The MN ratio must be a finite number, not nan", "while embedding")},
      {"inf ratio", {"--FP_ratio", "inf"}, path("events.csv"), path("o.csv"), embedding,
       report("std::invalid_argument: The FP ratio must be a finite number, not inf", "while embedding")},
      {"unwritable output", {}, path("events.csv"), "/dev/full", written,
       report("std::runtime_error: cannot write the embedding table '/dev/full': No space left on device",
              "while writing the embedding table")},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-i", c.input, "-o", c.output};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Outcome o = run(args);
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_EQ(o.out, banners + c.progress + c.report) << c.name;
    EXPECT_EQ(o.err, "") << c.name;
  }
}

// Every layout column's smallest value is written as (about) 1 and all are finite.
void expect_shifted_columns(const std::vector<std::vector<std::string>>& rows, std::size_t first_value) {
  ASSERT_FALSE(rows.empty());
  for (std::size_t k = first_value; k < rows[0].size(); ++k) {
    double smallest = INFINITY;
    for (const auto& r : rows) {
      double v = std::stod(r[k]);
      EXPECT_TRUE(std::isfinite(v));
      smallest = std::min(smallest, v);
    }
    // Exactly 1 unless m - 1 is inexact in single precision; then a neighbour of 1.
    EXPECT_NEAR(smallest, 1.0, 1e-5) << "column " << k;
  }
}

std::vector<std::vector<std::string>> data_rows(const std::string& table) {
  std::vector<std::vector<std::string>> rows;
  auto lines = split_lines(table, "\r\n");
  for (std::size_t i = 1; i < lines.size(); ++i) rows.push_back(split_lines(lines[i], ","));
  return rows;
}

TEST_F(ToolRun, CytometryRunEndToEnd) {
  const std::string out = path("cyto_out.csv");
  // A quote in the run identifier changes nothing in how the name list is printed.
  Outcome o = run({"--inp=" + path("events.csv"), "-o", out, "-r", "R'1", "--seed", "11"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  const std::string progress =
      banners +
      "Start reading CSV in chunks\nStart reading CSV file for Halvix Tessel\nArray read it dimensions:  (60, 4)\n"
      "Start embedding\nFinished Tessel embedding\n['Tessel_1_R\\'1', 'Tessel_2_R\\'1']\nSaved Tessel files\n";
  ASSERT_TRUE(o.out.starts_with(progress)) << o.out;
  // The timing line: a shortest round-trip real number of seconds.
  const std::string timing = o.out.substr(progress.size());
  const std::string before = "Tessel pipeline took ", after = " seconds.\n";
  ASSERT_TRUE(timing.starts_with(before) && timing.ends_with(after)) << timing;
  const std::string seconds = timing.substr(before.size(), timing.size() - before.size() - after.size());
  std::size_t used = 0;
  EXPECT_GT(std::stod(seconds, &used), 0.0);
  EXPECT_EQ(used, seconds.size()) << seconds;
  EXPECT_NE(seconds.find('.'), std::string::npos) << seconds;
  std::string table = slurp(out);
  ASSERT_TRUE(table.starts_with("Tessel_1_R'1,Tessel_2_R'1\r\n"));
  ASSERT_TRUE(table.ends_with("\r\n"));
  auto rows = data_rows(table);
  ASSERT_EQ(rows.size(), 60u);
  for (const auto& r : rows) EXPECT_EQ(r.size(), 2u);
  expect_shifted_columns(rows, 0);
}

// --progress: one line per phase as it begins and one per tenth of the
// optimisation, on standard error only; standard output and the table are
// those of a run without it.
TEST_F(ToolRun, ProgressLinesOnStandardErrorOnly) {
  const std::vector<std::string> args = {"-i", path("events.csv"), "--seed", "11"};
  auto with = args, without = args;
  with.insert(with.end(), {"-o", path("progress_on.csv"), "--progress"});
  without.insert(without.end(), {"-o", path("progress_off.csv")});
  const Outcome watched = run(with);
  const Outcome plain = run(without);
  ASSERT_EQ(watched.status, 0) << watched.out;
  ASSERT_EQ(plain.status, 0) << plain.out;
  EXPECT_EQ(plain.err, "");  // not a terminal: no bar either
  std::vector<std::string> expected = {"progress read 0",     "progress preprocess 0", "progress neighbors 0",
                                       "progress pairs 0",    "progress optimize 0"};
  for (const char* tenth : {"0.1", "0.2", "0.3", "0.4", "0.5", "0.6", "0.7", "0.8", "0.9", "1"}) {
    expected.push_back(std::string("progress optimize ") + tenth);
  }
  expected.push_back("progress write 0");
  EXPECT_EQ(split_lines(watched.err), expected) << watched.err;
  // Everything but the timing line is the same on standard output.
  auto without_timing = [](const std::string& out) { return out.substr(0, out.rfind("Tessel pipeline took")); };
  EXPECT_EQ(without_timing(watched.out), without_timing(plain.out));
  EXPECT_EQ(slurp(path("progress_on.csv")), slurp(path("progress_off.csv")));
}

TEST_F(ToolRun, SequencingRunEndToEnd) {
  const std::string out = path("seq_out.csv");
  Outcome o = run({"-s", "yes", "-i", path("cells.csv"), "-o", out, "-c", "3", "-r", "R", "--seed", "3"});
  EXPECT_EQ(o.status, 0);
  auto lines = split_lines(o.out);
  ASSERT_EQ(lines.size(), 8u) << o.out;
  EXPECT_EQ(lines[2], "Start reading CSV in chunks");
  EXPECT_EQ(lines[3], "Start embedding");
  EXPECT_EQ(lines[4], "Finished Tessel embedding");
  EXPECT_EQ(lines[5], "['Tessel_1_R', 'Tessel_2_R', 'Tessel_3_R']");
  EXPECT_EQ(lines[6], "Saved Tessel file");
  std::string table = slurp(out);
  ASSERT_TRUE(table.starts_with("CellId,Tessel_1_R,Tessel_2_R,Tessel_3_R\r\nc0,"));
  EXPECT_THAT(table, HasSubstr("\r\n\"cell,1\","));
  EXPECT_THAT(table, HasSubstr("\r\nnan,"));
  auto rows = data_rows(table);
  ASSERT_EQ(rows.size(), 60u);
  rows.erase(rows.begin() + 1);  // the quoted identifier splits at its comma here
  expect_shifted_columns(rows, 1);
}

}  // namespace
