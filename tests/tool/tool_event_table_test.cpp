// The event-table reader: line and quoting rules, the field count, missing
// texts, per-chunk column types and the identifier texts they produce, and
// the refusals that name the column and row at fault.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "csv/event_table.hpp"

namespace tessel_script {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

ReadOptions cytometry(bool allow_non_finite = false) {
  ReadOptions o;
  o.layout = Layout::cytometry;
  o.allow_non_finite = allow_non_finite;
  return o;
}

ReadOptions sequencing(std::size_t chunk_rows = 10000) {
  ReadOptions o;
  o.layout = Layout::sequencing;
  o.chunk_rows = chunk_rows;
  return o;
}

std::vector<float> values_of(const EventTable& t) {
  return {t.measurements.data(), t.measurements.data() + t.rows * t.measurements.cols()};
}

std::string read_error(const std::string& text, const ReadOptions& options) {
  try {
    read_event_table_text(text, options);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

struct LineCase {
  const char* name;
  std::string text;
  std::vector<float> values;  // row-major measurements (identifier last, dropped)
  std::size_t rows;
};

TEST(EventTableLines, FirstLineSkippedQuotesLineEndsAndBlankLines) {
  const LineCase cases[] = {
      {"header skipped", "a,b,id\n1,2,x\n3,4,y\n", {1, 2, 3, 4}, 2},
      {"first line is data and is lost", "1,2,x\n3,4,y\n", {3, 4}, 1},
      {"blank first line lost, next line is data", "\n1,2,x\n", {1, 2}, 1},
      {"CR LF", "h\r\n1,2,x\r\n3,4,y\r\n", {1, 2, 3, 4}, 2},
      {"lone CR", "h\r1,2,x\r3,4,y", {1, 2, 3, 4}, 2},
      {"no final line end", "h\n1,2,x", {1, 2}, 1},
      {"blank and whitespace lines skipped", "h\n\n1,2,x\n   \n\t\r\n\r3,4,y\n\n", {1, 2, 3, 4}, 2},
      {"quoted numbers and doubled quotes", "h\n\"1\",\"2\",\"a \"\"q\"\" b\"\n", {1, 2}, 1},
      {"quoted comma and line ends inside a field", "h\n1,2,\"x,\ny\r\nz\"\n3,4,y\n", {1, 2, 3, 4}, 2},
      {"booleans read as 1 and 0", "h\nTrue,false,x\nTRUE,FALSE,y\n", {1, 0, 1, 0}, 2},
      {"blanks around numbers, sign, exponent", "h\n +5 ,1e2,x\n-.5,2.,y\n", {5, 100, -0.5f, 2}, 2},
  };
  for (const auto& c : cases) {
    EventTable t = read_event_table_text(c.text, cytometry());
    EXPECT_EQ(t.rows, c.rows) << c.name;
    EXPECT_EQ(t.columns, 3u) << c.name;
    EXPECT_THAT(values_of(t), ElementsAreArray(c.values)) << c.name;
  }
}

TEST(EventTableLines, FirstLineGivesColumnNamesWhateverItsLineEnd) {
  EventTable t = read_event_table_text("FSC-A,\"CD3, CD4\",id\r\n1,2,x\r\n", cytometry());
  EXPECT_THAT(t.first_line, ElementsAre("FSC-A", "CD3, CD4", "id"));
}

TEST(EventTableFields, ShortRowsArePaddedLongerRowsFail) {
  EventTable t = read_event_table_text("h\n1,2,3\n4\n5,6\n", cytometry(true));
  ASSERT_EQ(t.rows, 3u);
  std::vector<float> v = values_of(t);
  EXPECT_EQ(v[2], 4);
  EXPECT_TRUE(std::isnan(v[3]));
  EXPECT_EQ(v[5], 6);

  EXPECT_EQ(read_error("h\n1,2,x\n\n3,4,5,y\n", cytometry()),
            "line 4 of the event table has 4 fields, but the first data row has 3");
  // Line numbers count the lines inside quoted fields too.
  EXPECT_THAT(read_error("h\n1,2,\"a\nb\"\n1,2,3,4\n", cytometry()), HasSubstr("line 4 of the event table"));
}

TEST(EventTableFields, MissingTextsAreExactAndCaseSensitive) {
  const char* missing[] = {"", "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND",
                           "1.#QNAN", "<NA>", "N/A", "NA", "NULL", "NaN", "n/a", "nan", "null"};
  for (const char* m : missing) {
    EventTable t = read_event_table_text(std::string("h\n") + m + ",1,x\n", cytometry(true));
    EXPECT_TRUE(std::isnan(t.measurements(0, 0))) << "'" << m << "'";
  }
  const char* text[] = {"na", "Null", "NAN", "N/a", " NA", "nan ", "none"};
  for (const char* m : text) {
    EXPECT_THAT(read_error(std::string("h\n") + m + ",1,x\n", cytometry(true)), HasSubstr("is not numeric"))
        << "'" << m << "'";
  }
}

TEST(EventTableFields, UnclosedQuoteFailsNamingItsLine) {
  EXPECT_EQ(read_error("h\n1,2,x\n3,\"4,y\n5,6,z\n", cytometry()),
            "a quoted field that starts on line 3 is not closed before the end of the file");
}

TEST(EventTableFields, TableWithOnlyItsFirstLineFails) {
  for (const char* text : {"", "a,b,c", "a,b,c\n", "a,b\n\n  \n"}) {
    EXPECT_EQ(read_error(text, cytometry()), "the event table holds no data rows after its first line") << text;
  }
}

TEST(EventTableMeasurements, TextFailsNamingColumnRowAndText) {
  EXPECT_EQ(read_error("FSC,CD3,id\n1,2,x\n3,abc,y\n", cytometry()),
            "measurement column 2 (\"CD3\") is not numeric: data row 2 (line 3) holds \"abc\"");
  // In the sequencing layout the identifier is column 1, measurements start at 2.
  EXPECT_EQ(read_error("id,a\nx,1\ny,True1\n", sequencing()),
            "measurement column 2 (\"a\") is not numeric: data row 2 (line 3) holds \"True1\"");
  // Booleans and numbers in one chunk make a text column.
  EXPECT_THAT(read_error("h\nTrue,x\n1,y\n", cytometry()), HasSubstr("column 1 mixes booleans and numbers"));
}

TEST(EventTableMeasurements, NonFiniteValuesAreRefusedWithColumnAndFirstRow) {
  const std::string header = "FSC-A,SSC-A,CD3,Event\n";
  EXPECT_EQ(read_error(header + "1,2,3,a\n1,2,NA,b\n1,nan,3,c\n", cytometry()),
            "measurement column 3 (\"CD3\") holds a missing (not-a-number) value in data row 2 (line 3); "
            "every measurement must be a finite number");
  EXPECT_THAT(read_error(header + "1,-inf,3,a\n", cytometry()), HasSubstr("column 2 (\"SSC-A\") holds an infinite value in data row 1"));
  EXPECT_THAT(read_error(header + "1,2,1e39,a\n", cytometry()), HasSubstr("column 3 (\"CD3\") holds a value beyond single precision"));
  // A short row pads with not-a-number; the name is left out when the first
  // line does not have one per column.
  EXPECT_THAT(read_error("one,two\n1,2,3,a\n4,5\n", cytometry()),
              HasSubstr("measurement column 3 holds a missing (not-a-number) value in data row 2 (line 3)"));
  // The identifier column may hold anything.
  EXPECT_EQ(read_event_table_text(header + "1,2,3,NA\n", cytometry()).rows, 1u);
}

struct IdCase {
  const char* name;
  std::string text;  // sequencing layout, chunks of 2 rows
  std::vector<std::string> ids;
};

TEST(EventTableIdentifiers, TextFollowsTheChunkAndTableTypes) {
  const IdCase cases[] = {
      {"all whole numbers", "h\n17,1\n5,2\n", {"17", "5"}},
      {"reals elsewhere give a decimal point", "h\n17,1.5\n5,2\n", {"17.0", "5.0"}},
      {"exponent form from 1e16", "h\n10000000000000000,1.5\n9999999999999998,1\n", {"1e+16", "9999999999999998.0"}},
      {"missing identifier", "h\nNA,1\n3,2\n", {"nan", "3.0"}},
      {"007 as read only in a text chunk", "h\n007,1\nx,2\n007,3\n8,4\n", {"007", "x", "7", "8"}},
      {"text chunk keeps numbers as written", "h\nx,1\n1.5,2\n7,3\n8,4\n", {"x", "1.5", "7", "8"}},
      {"numbers with a missing field are reals in their chunk", "h\nx,1\ny,2\n7,3\nNA,4\n", {"x", "y", "7.0", "nan"}},
      {"reals in one chunk make the column real", "h\n007,1\n1.5,2\n", {"7.0", "1.5"}},
      {"booleans beside numbers", "h\nTrue,1\nfalse,2\n", {"True", "False"}},
      {"booleans with a missing field", "h\nTRUE,1\nNA,2\n", {"True", "nan"}},
      {"booleans in a text chunk stay as written", "h\nTRUE,1\nx,2\n", {"TRUE", "x"}},
      {"quoted comma and blanks kept", "h\n\"a,b\",1\n\" c \",2\n", {"a,b", " c "}},
      // Whole numbers beyond 64 bits are keys: no double may merge them.
      {"beyond 64 bits, whole-number table", "h\n9223372036854775808,1\n9223372036854775809,2\n",
       {"9223372036854775808", "9223372036854775809"}},
      {"beyond 64 bits beside 64-bit ones", "h\n17,1\n-99999999999999999999,2\n", {"17", "-99999999999999999999"}},
      {"beyond 64 bits with reals in other columns", "h\n18446744073709551617,1.5\n+0018446744073709551618,2\n",
       {"18446744073709551617", "18446744073709551618"}},
      {"beyond 64 bits beside a missing identifier", "h\n9223372036854775808,1\nNA,2\n", {"9223372036854775808", "nan"}},
      {"beyond 64 bits with reals in the identifier column", "h\n9223372036854775808,1\n0.5,2\n",
       {"9.223372036854776e+18", "0.5"}},
      {"beyond 64 bits, reals in another chunk", "h\n9223372036854775808,1\n9223372036854775809,2\n0.5,3\n",
       {"9.223372036854776e+18", "9.223372036854776e+18", "0.5"}},
      {"beyond 64 bits in a text chunk stay as written", "h\n09223372036854775808,1\nx,2\n",
       {"09223372036854775808", "x"}},
  };
  for (const auto& c : cases) {
    EventTable t = read_event_table_text(c.text, sequencing(2));
    EXPECT_THAT(t.identifiers, ElementsAreArray(c.ids)) << c.name;
    EXPECT_EQ(t.measurements.cols(), 1u) << c.name;
  }
}

TEST(EventTableIdentifiers, ChunksHoldTenThousandRows) {
  // "007" in row 10000 shares its chunk with a text identifier; in row 10001
  // it starts a chunk of numbers.
  std::string text = "id,x\n";
  for (int r = 1; r <= 10002; ++r) {
    std::string id = r == 1 ? "cell" : (r == 10000 || r == 10001) ? "007" : std::to_string(r);
    text += id + "," + std::to_string(r) + "\n";
  }
  EventTable t = read_event_table_text(text, sequencing());
  ASSERT_EQ(t.rows, 10002u);
  EXPECT_EQ(t.identifiers[0], "cell");
  EXPECT_EQ(t.identifiers[9999], "007");
  EXPECT_EQ(t.identifiers[10000], "7");
  EXPECT_EQ(t.identifiers[10001], "10002");
  EXPECT_EQ(t.measurements(10001, 0), 10002.0f);
}

TEST(EventTableStreaming, HugeFieldAndRecordsAcrossBlockBoundaries) {
  // A 10 MB identifier crosses many read blocks; rows around it keep their values.
  std::string text = "h\n1,a\n2,\"" + std::string(10 << 20, 'z') + "\"\n3,c\n";
  EventTable t = read_event_table_text(text, cytometry());
  EXPECT_THAT(values_of(t), ElementsAre(1, 2, 3));

  std::string many = "h\n";
  for (int r = 0; r < 200000; ++r) many += std::to_string(r) + ",0.25,\"id\r\n" + std::to_string(r) + "\"\r\n";
  EventTable m = read_event_table_text(many, cytometry());
  ASSERT_EQ(m.rows, 200000u);
  for (std::size_t r = 0; r < m.rows; r += 9973) EXPECT_EQ(m.measurements(r, 0), static_cast<float>(r));
}

// Hands out its text a few bytes per read and claims to be tiny, so that the
// reader starts from its smallest block and every record, quote, doubled quote
// and CR LF pair gets split across reads somewhere.
class TrickleSource : public ByteSource {
 public:
  TrickleSource(std::string_view text, std::size_t step, std::size_t hint = 1)
      : text_(text), step_(step), hint_(hint) {}
  std::size_t read(char* destination, std::size_t n) override {
    std::size_t k = std::min({n, step_, text_.size()});
    std::copy_n(text_.data(), k, destination);
    text_.remove_prefix(k);
    return k;
  }
  std::size_t size_hint() const override { return hint_; }

 private:
  std::string_view text_;
  std::size_t step_, hint_;
};

std::string outcome(ByteSource&& source, const ReadOptions& options) {
  try {
    EventTable t = read_event_table(source, options);
    std::string s = std::to_string(t.rows) + "x" + std::to_string(t.columns) + ":";
    for (float v : values_of(t)) s += std::to_string(v) + ",";
    for (const auto& id : t.identifiers) s += "[" + id + "]";
    for (const auto& name : t.first_line) s += "<" + name + ">";
    return s;
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(EventTableStreaming, ReadsSplitAnywhereGiveTheSameTable) {
  const std::string long_id(300, 'q');
  const std::string texts[] = {
      "Cell,\"a,b\",c\r\n\"x\"\"y\",1,2\r\nz,3,4\r\n",
      "h\r\"" + long_id + "\",1.5,2\r\rw,-3e2,4e-1\r",
      "Cell,a\n\n  \n\"multi\nline\r\nid\",7\n\"\"\"\",8\nlast,9",
      "Cell,a\nc1,1\n\"open,2\n",
      "Cell,a\nc1,1\nc2,2,3\n",
  };
  for (const std::string& text : texts) {
    const std::string whole = outcome(TrickleSource(text, text.size() + 1, text.size()), sequencing(2));
    for (std::size_t step : {1, 2, 5, 61, 64, 65}) {
      EXPECT_EQ(outcome(TrickleSource(text, step), sequencing(2)), whole) << "step " << step << " of " << text;
    }
  }
}

TEST(EventTableFile, ReadsFromDiskAndNamesUnreadablePaths) {
  auto dir = std::filesystem::temp_directory_path() / ("tessel_event_table_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "t.csv") << "a,b,id\n1.5,2,x\n";
  EventTable t = read_event_table((dir / "t.csv").string(), cytometry());
  EXPECT_THAT(values_of(t), ElementsAre(1.5f, 2.0f));
  try {
    read_event_table((dir / "missing.csv").string(), cytometry());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot open the event table '" + (dir / "missing.csv").string() +
                                    "': No such file or directory"));
  }
  EXPECT_THROW(read_event_table(dir.string(), cytometry()), std::runtime_error);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessel_script
