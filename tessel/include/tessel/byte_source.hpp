// Where the bytes of an input file come from when it is read front to back:
// a pipe, a descriptor, text in memory, or any source a front end supplies.
#pragma once

#include <cstddef>

namespace tessel {

// read() fills up to n bytes and returns how many it gave, 0 at the end; it
// throws when the source fails.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t read(char* destination, std::size_t n) = 0;
  // Total bytes when known in advance (0 otherwise); only used to size memory.
  virtual std::size_t size_hint() const { return 0; }
};

}  // namespace tessel
