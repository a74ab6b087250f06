// An output file that appears at its path only once it is complete, so that a
// failed run never leaves a half-written table in place of an existing one.
#pragma once

#include <string>
#include <string_view>

namespace tessel_script {

// Writes go to a temporary file in the output's folder (".<name>.tmp-XXXXXX",
// with the mode an existing output has, or 0666 less the umask); commit()
// syncs it and renames it over `path`. Destroyed uncommitted, it removes the
// temporary file and leaves an existing output as it was. A symbolic link is
// followed, so the file it points to is replaced. An existing output that is
// not a regular file (a device, a pipe) is written in place. Every failure
// throws std::runtime_error "cannot write the embedding table '<path>': <why>".
class OutputFile {
 public:
  explicit OutputFile(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(std::string_view bytes);
  void commit();

 private:
  [[noreturn]] void fail(const std::string& reason) const;

  std::string path_;
  std::string target_;
  std::string temp_;
  int fd_ = -1;
};

}  // namespace tessel_script
