// The table embedding job's printed line of header names: always single
// quotes, whatever the run identifier holds, with the characters that would
// break the line or the quoting escaped.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job.hpp"

namespace tessel_script {
namespace {

struct ListCase {
  std::vector<std::string> names;
  const char* printed;
};

TEST(HeaderListLine, SingleQuotesWhateverTheNamesHold) {
  const ListCase cases[] = {
      {{"Tessel_1_R", "Tessel_2_R"}, "['Tessel_1_R', 'Tessel_2_R']"},
      {{"Tessel_1_"}, "['Tessel_1_']"},
      {{}, "[]"},
      {{"Tessel_1_it's"}, "['Tessel_1_it\\'s']"},
      {{"Tessel_1_say \"hi\""}, "['Tessel_1_say \"hi\"']"},
      {{"Tessel_1_q'\""}, "['Tessel_1_q\\'\"']"},
      {{"a\\b", "l\nf\r\t", std::string("nul\0bell\x07", 9)}, "['a\\\\b', 'l\\nf\\r\\t', 'nul\\x00bell\\x07']"},
      {{"caf\xc3\xa9"}, "['caf\xc3\xa9']"},  // UTF-8 text passes as it is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(header_list_line(c.names), c.printed) << ::testing::PrintToString(c.names);
  }
}

}  // namespace
}  // namespace tessel_script
