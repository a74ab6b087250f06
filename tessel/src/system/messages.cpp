// The process-wide message sink.
#include <iostream>
#include <memory>
#include <mutex>
#include <utility>

#include <tessel/messages.hpp>

namespace tessel {

namespace {

std::mutex sink_mutex;
// Held by pointer so that a line is sent without holding the lock: a sink
// may take a lock of its own (an interpreter's) that another thread holds
// while it installs a sink.
std::shared_ptr<const MessageSink> current_sink;

}  // namespace

MessageSink set_message_sink(MessageSink sink) {
  std::shared_ptr<const MessageSink> next;
  if (sink) next = std::make_shared<const MessageSink>(std::move(sink));
  std::shared_ptr<const MessageSink> previous;
  {
    const std::lock_guard<std::mutex> lock(sink_mutex);
    previous = std::exchange(current_sink, std::move(next));
  }
  return previous ? *previous : MessageSink{};
}

void emit_message(MessageKind kind, std::string_view line) {
  std::shared_ptr<const MessageSink> sink;
  {
    const std::lock_guard<std::mutex> lock(sink_mutex);
    sink = current_sink;
  }
  if (sink) {
    (*sink)(kind, line);
  } else if (kind == MessageKind::warning) {
    std::cerr << line << std::endl;
  } else {
    std::cout << line << std::endl;
  }
}

}  // namespace tessel
