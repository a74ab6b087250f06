// Where the library's message lines go.
#pragma once

#include <functional>
#include <string_view>

namespace tessel {

// info: progress and verbose lines (standard output by default); warning:
// lines that warn of something the caller should know (standard error).
enum class MessageKind { info, warning };

// Receives one whole line, without its line end. It may be called from any
// thread that runs library code, though today every line comes from the thread
// that called the library. Throwing from it stops the work in progress as an
// error would.
using MessageSink = std::function<void(MessageKind kind, std::string_view line)>;

// Installs a process-wide sink for every later line and returns the one it
// replaces. An empty sink restores the default: info lines to std::cout,
// warnings to std::cerr, each flushed at its end.
MessageSink set_message_sink(MessageSink sink);

// A sink installed for one scope; the previous one comes back at its end.
class MessageSinkScope {
 public:
  explicit MessageSinkScope(MessageSink sink) : previous_(set_message_sink(std::move(sink))) {}
  ~MessageSinkScope() { set_message_sink(std::move(previous_)); }
  MessageSinkScope(const MessageSinkScope&) = delete;
  MessageSinkScope& operator=(const MessageSinkScope&) = delete;

 private:
  MessageSink previous_;
};

// Sends one line to the current sink.
void emit_message(MessageKind kind, std::string_view line);

}  // namespace tessel
