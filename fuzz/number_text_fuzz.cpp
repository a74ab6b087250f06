// Option number texts: never crash, and every whole number is also a real of the
// same value (the real syntax is a superset).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto whole = tessel_script::parse_whole_number(text);
  const auto real = tessel_script::parse_real(text);
  if (whole) {
    if (!real) __builtin_trap();
    if (std::fabs(static_cast<double>(*whole) - *real) > std::fabs(*real) * 1e-15) __builtin_trap();
  }
  return 0;
}
