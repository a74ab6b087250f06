#include "csv/byte_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tessel_script {

FileSource::FileSource(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) fail("cannot open the event table");
  struct stat st{};
  if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;  // a folder opens, but reading it fails
    ::close(fd_);
    fd_ = -1;
    fail("cannot read the event table");
  }
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t FileSource::size_hint() const {
  struct stat st{};
  return ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
}

std::size_t FileSource::read(char* destination, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, destination, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) fail("cannot read the event table");
  }
}

void FileSource::fail(const char* what) const {
  throw std::runtime_error(std::string(what) + " '" + path_ + "': " + std::strerror(errno));
}

std::size_t TextSource::read(char* destination, std::size_t n) {
  std::size_t k = std::min(n, text_.size());
  std::memcpy(destination, text_.data(), k);
  text_.remove_prefix(k);
  return k;
}

std::size_t ByteBlock::first_block_size(std::size_t size_hint) {
  constexpr std::size_t large = std::size_t{1} << 20;
  if (size_hint == 0 || size_hint >= large) return large;
  return std::max<std::size_t>(size_hint + 1, 64);
}

bool ByteBlock::fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    dropped_ += pos_;
    std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
  std::size_t got = source_.read(buffer_.data() + end_, buffer_.size() - end_);
  if (got == 0) {
    eof_ = true;
    return false;
  }
  // A text table holds no NUL byte; a binary file is refused in its first
  // block, before its "records" of arbitrary length are gathered.
  if (const void* nul = std::memchr(buffer_.data() + end_, '\0', got)) {
    const std::size_t at = dropped_ + static_cast<std::size_t>(static_cast<const char*>(nul) - buffer_.data()) + 1;
    throw std::invalid_argument("the event table is not text: byte " + std::to_string(at) +
                                " is a NUL byte, which no comma-separated table holds");
  }
  end_ += got;
  return true;
}

}  // namespace tessel_script
