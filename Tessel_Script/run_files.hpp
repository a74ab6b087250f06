// The files one run reads and writes, each with the option that names it, and
// the check that no output is an input or another output.
#pragma once

#include <string>
#include <vector>

#include "options.hpp"

namespace tessel_script {

struct RunFile {
  std::string option;  // as the user wrote it: "-i", "--save-model", ...
  std::string path;
};

// Every file a run reads (inputs) and every file it writes (outputs). An option
// that adds a file to read or write joins one of these lists in run_files(), and
// is then covered by check_distinct_files() with no further work.
struct RunFiles {
  std::vector<RunFile> inputs;
  std::vector<RunFile> outputs;
};

// The inputs and outputs the settings name; options not given add nothing.
RunFiles run_files(const Settings& settings);

// A run that would overwrite one of its inputs, or write two outputs to one
// file. Reported like a command line that cannot run (status 2).
class same_file_error : public command_line_error {
 public:
  using command_line_error::command_line_error;
};

// Refuses, before anything is read, any output that is the same file as an
// input or as another output. Two paths are one file when both exist and share
// device and inode (so a symbolic link, "./" or a hard link does not hide it),
// or when neither exists and they resolve to one path. A character device
// (/dev/null) may take several outputs: writing it replaces nothing. Throws
// same_file_error naming both options and both paths.
void check_distinct_files(const RunFiles& files);

}  // namespace tessel_script
