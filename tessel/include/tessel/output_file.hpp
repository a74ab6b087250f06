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
//
// The path of every temporary file is recorded while it exists, so that
// remove_temporary_files() can take them away from a signal handler.
class OutputFile {
 public:
  OutputFile(const std::string& path, std::string what);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(std::string_view bytes);
  void write(const void* data, std::size_t size);
  // Syncs and closes the file without putting it in place: every failure of
  // the writing itself is known afterwards. commit() does it when not done.
  void finish();
  // Syncs, closes and renames into place.
  void commit();

  const std::string& path() const { return path_; }
  // True when the target is a device or pipe, written in place as it goes.
  bool in_place() const { return in_place_; }

 private:
  [[noreturn]] void fail(const std::string& reason) const;
  void forget_temporary() noexcept;

  std::string path_;
  std::string what_;
  std::string target_;
  std::string temp_;
  int fd_ = -1;
  int slot_ = -1;  // where temp_ is recorded for remove_temporary_files
  bool in_place_ = false;
};

// Unlinks the temporary file of every OutputFile not yet committed or
// destroyed. Async-signal-safe: it calls only unlink(2) on paths recorded as
// plain characters when the temporaries were made. At most 64 temporaries of
// up to 4095 bytes of path are recorded at once; one beyond that is still
// removed by its OutputFile, but not by this function.
void remove_temporary_files() noexcept;

// Fails at once, before any long computation, when a file certainly cannot be
// written to `path`: its folder is missing, is not a folder, or refuses new
// files, or the path itself is a folder. Throws std::runtime_error worded as
// OutputFile's own failures; anything less certain is left to the write.
void check_output_path(const std::string& path, const std::string& what);

}  // namespace tessel
