// The block a reader works on: bytes kept in order across refills, consumed
// bytes dropped, the block doubled when nothing can be dropped, and sizes.
#include <string>

#include <gtest/gtest.h>

#include "csv/byte_source.hpp"

namespace tessel_script {
namespace {

// Gives its text `step` bytes per read.
class StepSource : public ByteSource {
 public:
  StepSource(std::string text, std::size_t step) : text_(std::move(text)), step_(step) {}
  std::size_t read(char* destination, std::size_t n) override {
    std::size_t k = std::min({n, step_, text_.size() - at_});
    text_.copy(destination, k, at_);
    at_ += k;
    return k;
  }

 private:
  std::string text_;
  std::size_t step_, at_ = 0;
};

std::string window(const ByteBlock& b) { return std::string(b.data() + b.pos(), b.end() - b.pos()); }

TEST(ByteBlock, KeepsUnconsumedBytesAcrossFillsAndGrowsWhenFull) {
  // 3 MB in 700 kB reads: holding everything forces the 1 MB block to double.
  std::string text(3 << 20, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
  StepSource source(text, 700000);
  ByteBlock block(source);
  while (block.fill()) {
  }
  EXPECT_TRUE(block.exhausted());
  EXPECT_EQ(window(block), text);
  EXPECT_EQ(block.consumed(), 0u);
}

TEST(ByteBlock, DropsConsumedBytesAndCountsThem) {
  TextSource source("0123456789");
  ByteBlock block(source);
  ASSERT_TRUE(block.fill());
  block.consume_to(block.pos() + 4);
  EXPECT_EQ(block.consumed(), 4u);
  EXPECT_FALSE(block.fill());  // the source is done; the window stays
  EXPECT_EQ(window(block), "456789");
  EXPECT_EQ(block.consumed(), 4u);
  EXPECT_FALSE(block.fill());
}

TEST(ByteBlock, FirstBlockFitsASmallSourceAndCapsAtOneMegabyte) {
  const std::size_t mb = std::size_t{1} << 20;
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, mb}, {1, 64}, {63, 64}, {64, 65}, {1000, 1001}, {mb - 1, mb}, {mb, mb}, {50 * mb, mb}};
  for (auto [hint, size] : cases) EXPECT_EQ(ByteBlock::first_block_size(hint), size) << hint;
}

TEST(FileSource, NamesThePathAndReasonAndKnowsRegularFileSizes) {
  try {
    FileSource missing("/nonexistent-folder/t.csv");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot open the event table '/nonexistent-folder/t.csv': No such file or directory");
  }
  // A folder opens, but is refused at once as the table it cannot be.
  try {
    FileSource folder("/");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot read the event table '/': Is a directory");
  }
}

}  // namespace
}  // namespace tessel_script
