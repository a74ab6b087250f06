// A saved map whose values load but cannot give a layout: the run fails,
// saying where the layout broke, and writes nothing.
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tessel/number_text.hpp>

#include "tool_process.hpp"

namespace {

using ::testing::HasSubstr;
using tool_process::Outcome;
using tool_process::slurp;

class ToolModelValues : public tool_process::ScratchSuite<ToolModelValues> {
 protected:
  static void SetUpTestSuite() { make_folder("tessel_tool_model_values_"); }
};

std::uint64_t fnv1a64(const std::string& b, std::size_t n) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(b[i])) * 0x100000001b3ULL;
  return h;
}

void put_le(std::string& b, std::size_t at, std::uint64_t v) {
  for (int k = 0; k < 8; ++k) b[at + static_cast<std::size_t>(k)] = static_cast<char>(v >> (8 * k));
}

TEST_F(ToolModelValues, ALayoutThatIsNotFiniteIsNeverWritten) {
  std::string table = "a,b,c,d,id\n";
  for (int i = 0; i < 300; ++i) {
    for (int k = 0; k < 4; ++k) table += tessel::format_double(((i % 4 + k) % 4) * 40.0 + 6 * std::sin(i * 1.3 + k)) + ",";
    table += 'e';
    table += std::to_string(i);
    table += '\n';
  }
  tool_process::write_file(dir_ / "in.csv", table);
  ASSERT_EQ(run({"-i", path("in.csv"), "-o", path("fit.csv"), "--seed", "1", "--save-model", path("map.model")}).status, 0);
  // A learning rate of 1e38 is finite in single precision, as a fit could
  // have been given it, but the loop's steps overflow at once.
  std::string model = slurp(dir_ / "map.model");
  const std::size_t lr_at = 32 + 16 + 36;  // header, PARM's header, five i32 and two f64 before lr
  put_le(model, lr_at, std::bit_cast<std::uint64_t>(1e38));
  put_le(model, model.size() - 8, fnv1a64(model, model.size() - 8));
  tool_process::write_file(dir_ / "fast.model", model);
  tool_process::write_file(dir_ / "placed.csv", "old table\n");

  const Outcome o = run({"-i", path("in.csv"), "--model", path("fast.model"), "-o", path("placed.csv")});
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_THAT(o.out, HasSubstr("the layout holds a not-a-number at row "));
  EXPECT_THAT(o.out, HasSubstr("It arose while placing the events on the saved map."));
  EXPECT_EQ(slurp(dir_ / "placed.csv"), "old table\n");
}

}  // namespace
