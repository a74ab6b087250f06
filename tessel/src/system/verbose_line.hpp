// The messages of a verbose run (internal).
#pragma once

#include <string>

#include <tessel/messages.hpp>

namespace tessel::detail {

// One whole line for the library's message sink when `verbose` (standard
// output, flushed at its end, unless a caller installed a sink of its own).
inline void say(bool verbose, const std::string& line) {
  if (verbose) emit_message(MessageKind::info, line);
}

}  // namespace tessel::detail
