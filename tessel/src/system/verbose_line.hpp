// The messages of a verbose run (internal).
#pragma once

#include <iostream>
#include <string>

namespace tessel::detail {

// One whole line on standard output when `verbose`, flushed at its end so
// that it keeps its place among the process's other output.
inline void say(bool verbose, const std::string& line) {
  if (verbose) std::cout << line << std::endl;
}

}  // namespace tessel::detail
