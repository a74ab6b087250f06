// Records and fields of comma-separated text on their own: quoting, empty
// fields, blank records, the first line and the line each record starts on.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "csv/csv_records.hpp"

namespace tessel_script {
namespace {

using ::testing::ElementsAre;

struct Record {
  std::size_t line;
  std::vector<std::string> fields;
  bool operator==(const Record&) const = default;
};

std::vector<Record> records(const std::string& text, bool skip_first = false) {
  TextSource source(text);
  CsvRecordReader reader(source);
  if (skip_first) reader.skip_first_line();
  std::vector<Record> out;
  std::vector<std::string_view> fields;
  while (reader.next(fields)) out.push_back({reader.record_line(), {fields.begin(), fields.end()}});
  return out;
}

void PrintTo(const Record& r, std::ostream* os) {
  *os << "line " << r.line << ":";
  for (const auto& f : r.fields) *os << " [" << f << "]";
}

TEST(CsvRecords, FieldsQuotesAndEmptyFields) {
  EXPECT_THAT(records(",a,,\n"), ElementsAre(Record{1, {"", "a", "", ""}}));
  // Text after a closing quote joins the field; a quote inside an unquoted field is kept.
  EXPECT_THAT(records("\"ab\"cd,e\"f,\"\"\n"), ElementsAre(Record{1, {"abcd", "e\"f", ""}}));
  EXPECT_THAT(records("\"a\"\"b\",\"\"\"\"\n"), ElementsAre(Record{1, {"a\"b", "\""}}));
}

TEST(CsvRecords, BlankRecordsSkippedQuotedBlanksKept) {
  EXPECT_THAT(records(" \t\n\"\"\n\" \"\n \t,\n"),
              ElementsAre(Record{2, {""}}, Record{3, {" "}}, Record{4, {" \t", ""}}));
}

TEST(CsvRecords, LinesCountEveryLineEndIncludingThoseInsideQuotes) {
  EXPECT_THAT(records("a\r\n\"x\ry\r\nz\"\rb\n\nc"),
              ElementsAre(Record{1, {"a"}}, Record{2, {"x\ry\r\nz"}}, Record{5, {"b"}}, Record{7, {"c"}}));
}

TEST(CsvRecords, FirstLineIgnoresQuotesAndEveryLineEndForm) {
  for (const char* text : {"h,\"x\nr\n", "h,\"x\r\nr\n", "h,\"x\rr\n"}) {
    TextSource source(text);
    CsvRecordReader reader(source);
    EXPECT_EQ(reader.skip_first_line(), "h,\"x") << text;
    std::vector<std::string_view> fields;
    ASSERT_TRUE(reader.next(fields));
    EXPECT_THAT(fields, ElementsAre("r"));
    EXPECT_EQ(reader.record_line(), 2u);
    EXPECT_EQ(reader.consumed(), std::string(text).size());
  }
}

TEST(CsvRecords, UnclosedQuoteNamesItsLineAndCostsOnlyNamesOnAFirstLine) {
  try {
    records("a\n\n\"b\nc\n");
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "a quoted field that starts on line 3 is not closed before the end of the file");
  }
  EXPECT_THAT(split_csv_line("FSC,\"CD3, CD4\",id"), ElementsAre("FSC", "CD3, CD4", "id"));
  EXPECT_TRUE(split_csv_line("FSC,\"CD3").empty());
}

// The count that decides whether a first line is split into names agrees
// with the split itself.
TEST(CsvRecords, FieldCountOfAFirstLineIsTheSplitsSize) {
  for (const char* line : {"", "  ", "a", "a,b", ",", "a,\"b,c\",d", "\"x\"\"y\",z", "\"open,b", "a,\"b\"tail,c",
                           "\t,\t", "a,\"\"", "q\"mid,2"}) {
    EXPECT_EQ(count_csv_fields(line), split_csv_line(line).size()) << line;
  }
}

}  // namespace
}  // namespace tessel_script
