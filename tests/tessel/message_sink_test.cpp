// The message sink: a caller-supplied sink receives every line the library
// would print, in order and of the right kind, and nothing reaches the
// process's streams meanwhile; without a sink the streams get the same text.
#include <tessel/tessel.hpp>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support.hpp"

namespace {

using tessel::MessageKind;

struct Line {
  MessageKind kind;
  std::string text;
};

std::string joined(const std::vector<Line>& lines, MessageKind kind) {
  std::string out;
  for (const Line& line : lines) {
    if (line.kind == kind) out += line.text + "\n";
  }
  return out;
}

// A verbose seeded run through every path that prints: construction (random
// state, the unreduced-search warning), the summary, preprocessing, the pair
// search, the loss lines and the timing line.
void verbose_run() {
  tessel::Params p;
  p.verbose = true;
  p.apply_pca = false;
  p.random_state = 4;
  p.num_iters = 20;
  tessel::Tessel estimator(p);
  estimator.fit(test_support::mixture(60, 4, 3, 8.0f, 1));
  estimator.sample_pairs(test_support::mixture(60, 4, 3, 8.0f, 1));
}

// The timing line differs from run to run; everything before it must match.
std::string without_timing(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    if (line.rfind("Elapsed time: ", 0) != 0) out += line + "\n";
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

TEST(MessageSink, ReceivesWhatTheStreamsWouldGetAndTheStreamsNothing) {
  const test_support::RandomState keep_state(std::nullopt);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  verbose_run();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  std::vector<Line> lines;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    const tessel::MessageSinkScope sink(
        [&lines](MessageKind kind, std::string_view text) { lines.push_back({kind, std::string(text)}); });
    verbose_run();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  EXPECT_NE(printed.find("Initial Loss: "), std::string::npos) << printed;
  EXPECT_NE(printed.find("sampled pairs\n"), std::string::npos) << printed;
  EXPECT_EQ(without_timing(joined(lines, MessageKind::info)), without_timing(printed));
  EXPECT_EQ(joined(lines, MessageKind::warning), "");
  for (const Line& line : lines) EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text;
}

TEST(MessageSink, ScopesNestAndTheDefaultComesBack) {
  std::vector<std::string> outer, inner;
  testing::internal::CaptureStdout();
  {
    const tessel::MessageSinkScope a([&outer](MessageKind, std::string_view t) { outer.emplace_back(t); });
    tessel::emit_message(MessageKind::info, "one");
    {
      const tessel::MessageSinkScope b([&inner](MessageKind, std::string_view t) { inner.emplace_back(t); });
      tessel::emit_message(MessageKind::warning, "two");
    }
    tessel::emit_message(MessageKind::info, "three");
  }
  tessel::emit_message(MessageKind::info, "four");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "four\n");
  EXPECT_EQ(outer, (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(inner, (std::vector<std::string>{"two"}));

  testing::internal::CaptureStderr();
  tessel::emit_message(MessageKind::warning, "five");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "five\n");
}

}  // namespace
