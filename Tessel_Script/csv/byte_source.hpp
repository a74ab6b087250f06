// Where the bytes of an input table come from, and the block of them a reader
// works on: a file read through its descriptor, text already in memory, or
// any other source a front end supplies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <tessel/byte_source.hpp>

namespace tessel_script {

// The library's source of bytes (read(), size_hint()), which the FCS reader
// takes as well.
using tessel::ByteSource;

// The file at `path`. Throws std::runtime_error naming the path and the
// system's reason when it cannot be opened or read.
class FileSource : public ByteSource {
 public:
  explicit FileSource(const std::string& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::size_t read(char* destination, std::size_t n) override;
  // The file's size when it is a regular file, 0 for a pipe or device.
  std::size_t size_hint() const override;

 private:
  [[noreturn]] void fail(const char* what) const;
  std::string path_;
  int fd_ = -1;
};

// Text held by the caller, which must outlive the source.
class TextSource : public ByteSource {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}
  std::size_t size_hint() const override { return text_.size(); }
  std::size_t read(char* destination, std::size_t n) override;

 private:
  std::string_view text_;
};

// A window [pos(), end()) of not yet consumed bytes of a source. The reader
// moves pos() forward as it consumes; fill() drops the consumed bytes and reads
// more, doubling the block when a single record fills it, so that only one
// block of input (or one record, if longer) is held at a time.
class ByteBlock {
 public:
  explicit ByteBlock(ByteSource& source) : source_(source), buffer_(first_block_size(source.size_hint())) {}

  const char* data() const { return buffer_.data(); }
  std::size_t pos() const { return pos_; }
  std::size_t end() const { return end_; }
  // True once the source has reported its end: no byte beyond end() follows.
  bool exhausted() const { return eof_; }
  // Marks the bytes before `p` (pos() <= p <= end()) as consumed.
  void consume_to(std::size_t p) { pos_ = p; }
  // Compacts the block and reads more bytes; false when the source is
  // exhausted. Offsets into the block are invalidated: pos() becomes 0.
  // Throws std::invalid_argument, naming the byte, at a NUL byte: the input
  // is then binary, not text.
  bool fill();
  // Bytes of input consumed so far.
  std::size_t consumed() const { return dropped_ + pos_; }

  // A block of 1 MB keeps reads of a large file few, but a small input (a
  // first line, a short table) must not pay for zeroing and faulting in 1 MB:
  // a source that knows its size gets a block just large enough to hold it.
  static std::size_t first_block_size(std::size_t size_hint);

 private:
  ByteSource& source_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0, end_ = 0;
  std::size_t dropped_ = 0;  // bytes compacted away before pos_
  bool eof_ = false;
};

}  // namespace tessel_script
