// Where the bytes of an FCS file come from: at offsets (a regular file, bytes
// in memory) or front to back (a pipe, any ByteSource).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tessel/byte_source.hpp>

namespace tessel::fcs {

class Input {
 public:
  virtual ~Input() = default;
  // Fills n bytes from `offset`; false when the file ends first.
  virtual bool read_at(std::uint64_t offset, char* destination, std::size_t n) = 0;
  // The file's size in bytes, nullopt when unknown until its end.
  virtual std::optional<std::uint64_t> size() const = 0;
};

class FileInput : public Input {
 public:
  FileInput(int fd, std::string path, std::uint64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  bool read_at(std::uint64_t offset, char* destination, std::size_t n) override;
  std::optional<std::uint64_t> size() const override { return size_; }

 private:
  int fd_;
  std::string path_;
  std::uint64_t size_;
};

class MemoryInput : public Input {
 public:
  explicit MemoryInput(std::string_view bytes) : bytes_(bytes) {}
  bool read_at(std::uint64_t offset, char* destination, std::size_t n) override;
  std::optional<std::uint64_t> size() const override { return bytes_.size(); }

 private:
  std::string_view bytes_;
};

// Front to back: a segment before one already read is refused.
class StreamInput : public Input {
 public:
  explicit StreamInput(ByteSource& source) : source_(source) {
    if (const std::size_t hint = source.size_hint()) size_ = hint;
  }
  bool read_at(std::uint64_t offset, char* destination, std::size_t n) override;
  std::optional<std::uint64_t> size() const override { return size_; }

 private:
  ByteSource& source_;
  std::uint64_t position_ = 0;
  std::optional<std::uint64_t> size_;
};

class FdSource : public ByteSource {
 public:
  FdSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  std::size_t read(char* destination, std::size_t n) override;

 private:
  int fd_;
  std::string path_;
};

}  // namespace tessel::fcs
