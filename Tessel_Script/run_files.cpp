#include "run_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "gate_step.hpp"

namespace tessel_script {
namespace {

// What a path stands for: the file it reaches, or, when nothing is there yet,
// the absolute path it will be created at.
struct Identity {
  bool exists = false;
  bool device = false;  // a character device: shared freely
  dev_t dev = 0;
  ino_t ino = 0;
  std::string resolved;
};

std::string lexically_absolute(const std::string& path) {
  std::string out;
  if (path.empty() || path[0] != '/') {
    char* cwd = ::realpath(".", nullptr);
    out = cwd != nullptr ? cwd : ".";
    std::free(cwd);
  }
  // Drops "." parts and empty parts; ".." is left to the folder's own
  // resolution below, since it may cross a symbolic link.
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    const std::string part = path.substr(at, end - at);
    if (!part.empty() && part != ".") out += "/" + part;
    at = end + 1;
  }
  return out.empty() ? "/" : out;
}

Identity identify(const std::string& path) {
  Identity id;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.device = S_ISCHR(st.st_mode);
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return id;
  }
  // Not there yet: its folder resolved (links followed), then its name.
  const std::string absolute = lexically_absolute(path);
  const std::size_t slash = absolute.rfind('/');
  const std::string folder = slash == 0 ? "/" : absolute.substr(0, slash);
  const std::string name = absolute.substr(slash + 1);
  if (char* real = ::realpath(folder.c_str(), nullptr)) {
    id.resolved = std::string(real) + (std::string(real) == "/" ? "" : "/") + name;
    std::free(real);
  } else {
    id.resolved = absolute;
  }
  return id;
}

bool same(const Identity& a, const Identity& b) {
  if (a.exists != b.exists) return false;
  if (a.exists) return a.dev == b.dev && a.ino == b.ino && !a.device;
  return a.resolved == b.resolved;
}

}  // namespace

RunFiles run_files(const Settings& settings) {
  RunFiles files;
  const auto add = [](std::vector<RunFile>& list, const char* option, const std::string& path) {
    if (!path.empty()) list.push_back({option, path});
  };
  add(files.inputs, "-i", settings.input_path);
  add(files.inputs, "--model", settings.model_path);
  if (!settings.gate.empty()) add(files.inputs, "--gate", split_gate_option(settings.gate).path);
  add(files.inputs, "--gates", settings.gates_path);
  // "auto" and "none" name no file; anything else is the matrix to read.
  if (settings.compensation && *settings.compensation != "auto" && *settings.compensation != "none") {
    add(files.inputs, "--compensation", *settings.compensation);
  }
  add(files.outputs, "-o", settings.outfiles_path);
  add(files.outputs, "--table", settings.table_path);
  add(files.outputs, "--plot", settings.plot_path);
  add(files.outputs, "--html", settings.html_path);
  add(files.outputs, "--save-model", settings.save_model_path);
  add(files.outputs, "--gate-table", settings.gate_table_path);
  return files;
}

void check_distinct_files(const RunFiles& files) {
  std::vector<Identity> inputs, outputs;
  for (const RunFile& f : files.inputs) inputs.push_back(identify(f.path));
  for (const RunFile& f : files.outputs) outputs.push_back(identify(f.path));
  const auto refuse = [](const RunFile& output, const RunFile& other, const char* kind) {
    throw same_file_error(output.option + " '" + output.path + "' is the same file as " + kind + " " + other.option +
                          " '" + other.path + "'; nothing was read or written");
  };
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    // An input that is not there cannot be lost; the job reports it missing.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i].exists && same(outputs[o], inputs[i])) refuse(files.outputs[o], files.inputs[i], "the input");
    }
    for (std::size_t p = 0; p < o; ++p) {
      if (same(outputs[o], outputs[p])) refuse(files.outputs[o], files.outputs[p], "the output");
    }
  }
}

}  // namespace tessel_script
