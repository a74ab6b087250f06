#include "fcs/fcs_input.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "fcs/fcs_text.hpp"

namespace tessel::fcs {

bool FileInput::read_at(std::uint64_t offset, char* destination, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::pread(fd_, destination, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot read the input file '" + path_ + "': " + std::strerror(errno));
    }
    if (got == 0) return false;
    destination += got;
    offset += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool MemoryInput::read_at(std::uint64_t offset, char* destination, std::size_t n) {
  if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
  std::memcpy(destination, bytes_.data() + offset, n);
  return true;
}

bool StreamInput::read_at(std::uint64_t offset, char* destination, std::size_t n) {
  if (offset < position_) {
    malformed("its segments are not in file order (byte " + std::to_string(offset) + " is needed after byte " +
              std::to_string(position_) + "), which only a file that can be read at offsets allows");
  }
  char scratch[1 << 14];
  while (position_ < offset) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof scratch, offset - position_));
    const std::size_t got = source_.read(scratch, want);
    if (got == 0) return false;
    position_ += got;
  }
  while (n > 0) {
    const std::size_t got = source_.read(destination, n);
    if (got == 0) return false;
    destination += got;
    n -= got;
    position_ += got;
  }
  return true;
}

std::size_t FdSource::read(char* destination, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, destination, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) {
      throw std::runtime_error("cannot read the input file '" + path_ + "': " + std::strerror(errno));
    }
  }
}

}  // namespace tessel::fcs
