// Files that appear at their path only once they are complete, so that a failed
// or interrupted run never leaves a half-written file where a finished one was
// expected, and never destroys the file the user already had there.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessel {

// Writes to a temporary file in the target's folder and renames it over the
// target on commit(); destroying an uncommitted OutputFile removes the
// temporary file and leaves any existing target as it was. An existing target
// that is not a regular file (a device, a pipe) is written in place; a symbolic
// link is followed, so the file it points to is replaced. A new file gets the
// permissions the umask allows, a replaced one keeps its own.
// Every failure throws std::runtime_error worded "cannot write <what> '<path>':
// <reason>", where `what` names the file for the user ("the embedding table").
class OutputFile {
 public:
  OutputFile(const std::string& path, std::string what);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(std::string_view bytes);
  void write(const void* data, std::size_t size);
  // Syncs, closes and renames into place.
  void commit();

 private:
  [[noreturn]] void fail(const std::string& reason) const;

  std::string path_;
  std::string what_;
  std::string target_;
  std::string temp_;
  int fd_ = -1;
};

// Fails at once, before any long computation, when a file certainly cannot be
// written to `path`: its folder is missing, is not a folder, or refuses new
// files, or the path itself is a folder. Throws std::runtime_error worded as
// OutputFile's own failures; anything less certain is left to the write.
void check_output_path(const std::string& path, const std::string& what);

}  // namespace tessel
