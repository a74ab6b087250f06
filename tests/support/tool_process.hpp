// Runs the built Tessel_Script as a user would: a spawned process with its
// standard output and error captured in files.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace tool_process {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal number
  std::string out, err;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// `scratch` is a folder for the captured streams. The tool gets this process's
// environment without POSIXLY_CORRECT, or with POSIXLY_CORRECT=1 when asked.
inline Outcome run_tool(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                        bool posixly_correct = false) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("POSIXLY_CORRECT=")) env.emplace_back(v);
  }
  if (posixly_correct) env.emplace_back("POSIXLY_CORRECT=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text = {TESSEL_SCRIPT_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string out_file = (scratch / "stdout.txt").string(), err_file = (scratch / "stderr.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  Outcome o;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }
  posix_spawn_file_actions_destroy(&actions);
  o.out = slurp(out_file);
  o.err = slurp(err_file);
  return o;
}

// Comma-separated lines ending in CR LF, split into fields (no quoting).
inline std::vector<std::vector<std::string>> table_rows(const std::string& table) {
  std::vector<std::vector<std::string>> rows;
  std::size_t start = 0, end;
  while ((end = table.find("\r\n", start)) != std::string::npos) {
    std::vector<std::string> fields;
    std::string line = table.substr(start, end - start);
    std::size_t f = 0, comma;
    while ((comma = line.find(',', f)) != std::string::npos) {
      fields.push_back(line.substr(f, comma - f));
      f = comma + 1;
    }
    fields.push_back(line.substr(f));
    rows.push_back(std::move(fields));
    start = end + 2;
  }
  if (start < table.size()) rows.push_back({"<unterminated: " + table.substr(start) + ">"});
  return rows;
}

// The table's values below its header, row by row.
inline std::vector<std::vector<float>> table_values(const std::string& table) {
  std::vector<std::vector<float>> values;
  const auto rows = table_rows(table);
  for (std::size_t r = 1; r < rows.size(); ++r) {
    values.emplace_back();
    for (const auto& t : rows[r]) values.back().push_back(std::stof(t));
  }
  return values;
}

}  // namespace tool_process

namespace tool_process {

// Why `table` is not a valid cytometry embedding table of `rows` rows with the
// given header: every value a finite number, each column's smallest value 1
// within single-precision rounding. Empty when it is valid.
inline std::string table_problem(const std::string& table, std::size_t rows, const std::string& header) {
  auto lines = table_rows(table);
  if (lines.empty()) return "the table is empty";
  std::string head;
  for (const auto& f : lines[0]) head += (head.empty() ? "" : ",") + f;
  if (head != header) return "header '" + head + "'";
  if (lines.size() != rows + 1) return std::to_string(lines.size() - 1) + " rows";
  std::vector<double> smallest(lines[0].size(), 1e300);
  for (std::size_t r = 1; r < lines.size(); ++r) {
    if (lines[r].size() != lines[0].size()) return "row " + std::to_string(r) + " has the wrong width";
    for (std::size_t k = 0; k < lines[r].size(); ++k) {
      const std::string& t = lines[r][k];
      std::size_t used = 0;
      double v = 0;
      try {
        v = std::stod(t, &used);
      } catch (const std::exception&) {
        return "row " + std::to_string(r) + " holds '" + t + "'";
      }
      if (used != t.size() || !(v > -1e300 && v < 1e300)) return "row " + std::to_string(r) + " holds '" + t + "'";
      smallest[k] = std::min(smallest[k], v);
    }
  }
  for (std::size_t k = 0; k < smallest.size(); ++k) {
    if (!(std::abs(smallest[k] - 1.0) <= 1e-6)) return "column " + std::to_string(k + 1) + " starts at " + std::to_string(smallest[k]);
  }
  return "";
}

// A test suite that runs the tool in a scratch folder of its own, made by
// make_folder before the first test and removed after the last.
template <class Suite>
class ScratchSuite : public ::testing::Test {
 protected:
  static void make_folder(const std::string& stem) {
    dir_ = std::filesystem::temp_directory_path() / (stem + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  static std::string path(const std::string& name) { return (dir_ / name).string(); }
  static Outcome run(const std::vector<std::string>& args) { return run_tool(args, dir_); }

  static inline std::filesystem::path dir_;
};

}  // namespace tool_process
