// The whole of a gzip'ed file, for the benchmarks that read the Fashion-MNIST
// downloads.
#pragma once

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

// The bytes of `path` after gzip -dc (empty when the file is missing or not
// gzip'ed: gzip says why on standard error).
inline std::vector<unsigned char> gunzip(const std::string& path) {
  const std::string command = "gzip -dc '" + path + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::vector<unsigned char> bytes;
  unsigned char block[1 << 16];
  std::size_t got;
  while ((got = std::fread(block, 1, sizeof block, pipe.get())) > 0) bytes.insert(bytes.end(), block, block + got);
  return bytes;
}

}  // namespace bench
