// The failure of an allocation the library makes itself (large blocks, the
// index's stores), with the size that was asked for, so that a report can say
// how much memory was missing.
#pragma once

#include <cstddef>
#include <new>

namespace tessel {

class out_of_memory : public std::bad_alloc {
 public:
  explicit out_of_memory(std::size_t bytes) noexcept : bytes_(bytes) {}
  // Bytes asked for in the allocation that was refused.
  std::size_t bytes() const noexcept { return bytes_; }
  const char* what() const noexcept override { return "not enough memory"; }

 private:
  std::size_t bytes_;
};

}  // namespace tessel
