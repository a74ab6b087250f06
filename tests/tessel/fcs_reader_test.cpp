// The FCS reader on files built in code: each datatype and byte order, the
// three versions, TEXT delimiter rules, integer masking and log amplification,
// the large-file HEADER, warnings, and the refusals that name the keyword or
// offset at fault.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fcs_fixture.hpp"
#include <tessel/fcs.hpp>

namespace tessel {
namespace {

using tessel_fixture::FcsChannel;
using tessel_fixture::FcsFile;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::vector<double> all_values(const FcsData& d) {
  std::vector<double> out;
  for (std::size_t r = 0; r < d.events; ++r) {
    for (std::size_t c = 0; c < d.channels(); ++c) out.push_back(d.value(r, c));
  }
  return out;
}

std::vector<double> flat(const std::vector<std::vector<double>>& rows) {
  std::vector<double> out;
  for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// A ByteSource handing out a few bytes per call, without a size.
class Trickle : public ByteSource {
 public:
  explicit Trickle(std::string bytes) : bytes_(std::move(bytes)) {}
  std::size_t read(char* destination, std::size_t n) override {
    n = std::min({n, std::size_t{7}, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, destination);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

FcsFile integer_file(bool little) {
  FcsFile f;
  f.datatype = "I";
  f.little_endian = little;
  f.channels = {{"A8", 8, "256"}, {"B16", 16, "65536"}, {"C24", 24, "16777216"}, {"D32", 32, "1024"}};
  f.events = {{255, 65535, 16777215, 1023}, {0, 258, 65536, 7}, {17, 1, 2, 0}};
  return f;
}

struct ReadCase {
  const char* name;
  std::function<void(FcsFile&)> change;
  std::vector<double> values;  // empty: the fixture's own events
  bool double_precision = false;
};

TEST(FcsReaderValues, DatatypesByteOrdersVersionsAndTextRules) {
  const double tenth = 0.1, huge = 1e300;
  const ReadCase cases[] = {
      {"F little-endian 3.1", [](FcsFile&) {}, {}},
      {"F big-endian 3.0", [](FcsFile& f) { f.little_endian = false; f.version = "FCS3.0"; }, {}},
      {"D little-endian keeps doubles",
       [&](FcsFile& f) {
         f.datatype = "D";
         for (auto& c : f.channels) c.bits = 64;
         f.events[0] = {tenth, huge, -tenth};
       },
       {tenth, huge, -tenth, 1e6, 3.0e-3, 1, -0.0, 123456.789, 2}, true},
      {"D big-endian",
       [&](FcsFile& f) {
         f.datatype = "D";
         f.little_endian = false;
         for (auto& c : f.channels) c.bits = 64;
       },
       {1.5, -2.25, 0, 1e6, 3.0e-3, 1, -0.0, 123456.789, 2}, true},
      {"I of 8-32 bits, little-endian", [](FcsFile& f) { f = integer_file(true); }, {}},
      {"I of 8-32 bits, big-endian", [](FcsFile& f) { f = integer_file(false); }, {}},
      {"I 16-bit with 2-byte orders 1,2 and masking to $PnR",
       [](FcsFile& f) {
         f = integer_file(true);
         f.channels = {{"X", 16, "1024"}, {"Y", 16, "1000"}};
         f.events = {{0xfc05, 0xffff}, {1023, 999}};
         f.replace["$BYTEORD"] = "1,2";
       },
       {5, 1023, 1023, 999}},
      {"I 16-bit big-endian 2,1",
       [](FcsFile& f) {
         f = integer_file(false);
         f.channels = {{"X", 16, "65536"}};
         f.events = {{0x1234}, {0xfedc}};
         f.replace["$BYTEORD"] = "2,1";
       },
       {0x1234, 0xfedc}},
      {"I 32-bit beyond 2^24 held in double",
       [](FcsFile& f) {
         f = integer_file(true);
         f.channels = {{"Big", 32, "4294967296"}, {"Time", 32, "4294967296"}};
         f.events = {{4294967295.0, 16777217}};
       },
       {4294967295.0, 16777217}, true},
      {"I 64-bit",
       [](FcsFile& f) {
         f = integer_file(false);
         f.channels = {{"Wide", 64, "18446744073709551616"}};
         f.events = {{9007199254740992.0}, {3}};
       },
       {9007199254740992.0, 3}, true},
      {"$PnE log amplification, offset 0 read as 1",
       [](FcsFile& f) {
         f = integer_file(true);
         f.channels = {{"Log", 16, "1024", "", "4,1"}, {"Log0", 16, "1024", "", "2,0"}, {"Lin", 16, "1024"}};
         f.events = {{0, 512, 512}, {256, 1024 + 256, 3}};  // 1024 + 256: bit 10 masked away
       },
       {1, 10, 512, 10, std::pow(10.0, 0.5), 3}, true},
      {"FCS 2.0 without $TOT, $PnN, $PnE or TEXT offsets",
       [](FcsFile& f) {
         f.version = "FCS2.0";
         f.text_data_offsets = false;
         f.omit = {"$TOT", "$P1N", "$P2N", "$P3N", "$P1E", "$P2E", "$P3E"};
       },
       {}},
      {"large-file HEADER: DATA offsets only in TEXT", [](FcsFile& f) { f.header_data_offsets = false; }, {}},
      {"lower-case keywords", [](FcsFile& f) { f.lower_case_keywords = true; }, {}},
      {"other delimiter, no final delimiter",
       [](FcsFile& f) {
         f.delimiter = '\x0c';
         f.final_delimiter = false;
       },
       {}},
      {"doubled delimiters inside values",
       [](FcsFile& f) {
         f.channels[1].marker = "/CD4//CD8/";
         f.extra = {{"$FIL", "a/b"}};
       },
       {}},
      {"spare bytes between TEXT and DATA",
       [](FcsFile& f) {
         f.gap_after_text = 5;
         f.text_data_offsets = true;
       },
       {}},
  };
  for (const auto& c : cases) {
    FcsFile f = tessel_fixture::small_float_file();
    c.change(f);
    std::vector<double> expected = c.values;
    if (expected.empty()) {
      // F data is read as floats: compare with the single-precision values.
      for (double v : flat(f.events)) expected.push_back(f.datatype == "F" ? double(float(v)) : v);
    }
    const std::string bytes = f.bytes();
    for (int via_stream = 0; via_stream < 2; ++via_stream) {
      Trickle source(bytes);
      const FcsData d = via_stream ? read_fcs(source) : read_fcs_bytes(bytes);
      EXPECT_EQ(d.version, f.version) << c.name;
      EXPECT_EQ(d.events, f.events.size()) << c.name;
      EXPECT_EQ(d.double_precision, c.double_precision) << c.name;
      EXPECT_THAT(all_values(d), ElementsAreArray(expected)) << c.name << (via_stream ? " (stream)" : "");
      EXPECT_TRUE(d.warnings.empty()) << c.name << ": " << (d.warnings.empty() ? "" : d.warnings[0]);
    }
  }
}

TEST(FcsReaderValues, NamesMarkersAndKeywordsInFileOrder) {
  FcsFile f = tessel_fixture::small_float_file();
  f.channels[1].marker = "CD4/CD8";
  f.extra = {{"Custom Key", "x\xc3\xa9y"}, {"$FIL", "run.fcs"}};
  f.lower_case_keywords = true;
  const FcsData d = read_fcs_bytes(f.bytes());
  EXPECT_THAT(d.names, ElementsAre("FSC-A", "CD3", "Time"));
  EXPECT_THAT(d.markers, ElementsAre("", "CD4/CD8", ""));
  ASSERT_GE(d.keywords.size(), 3u);
  EXPECT_EQ(d.keywords[0].name, "$beginanalysis");
  EXPECT_EQ(d.keywords[d.keywords.size() - 2].name, "custom key");
  EXPECT_EQ(d.keywords[d.keywords.size() - 2].value, "x\xc3\xa9y");
  EXPECT_EQ(d.keyword("$FIL"), "run.fcs");
  EXPECT_EQ(d.keyword("$p2s"), "CD4/CD8");
  EXPECT_EQ(d.keyword("$NOPE"), std::nullopt);
}

TEST(FcsReaderValues, FromAFileAndAPipe) {
  const auto path = std::filesystem::temp_directory_path() / ("tessel_fcs_reader_" + std::to_string(::getpid()));
  const FcsFile f = integer_file(false);
  {
    std::ofstream out(path, std::ios::binary);
    out << f.bytes();
  }
  const FcsData d = read_fcs(path.string());
  std::filesystem::remove(path);
  EXPECT_THAT(all_values(d), ElementsAreArray(flat(f.events)));
  // A pipe has no size and is read front to back.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::thread writer([&] { std::ofstream(path, std::ios::binary) << f.bytes(); });
  const FcsData piped = read_fcs(path.string());
  writer.join();
  std::filesystem::remove(path);
  EXPECT_THAT(all_values(piped), ElementsAreArray(flat(f.events)));
  EXPECT_FALSE(is_fcs_file(TESSEL_SOURCE_DIR "/README.md"));
  EXPECT_THROW(read_fcs(path.string()), std::runtime_error);
}

TEST(FcsReaderWarnings, ReadButReported) {
  struct Case {
    const char* name;
    std::function<void(FcsFile&)> change;
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {"more data sets", [](FcsFile& f) { f.replace["$NEXTDATA"] = "4096"; },
       "more than one data set ($NEXTDATA 4096); only the first is read"},
      {"bytes after the events", [](FcsFile& f) { f.data_tail = "abcd"; }, "holds 4 bytes after the 3 events"},
      {"one spare byte: the known overshoot", [](FcsFile& f) { f.data_tail = "x"; }, nullptr},
      {"keyword twice", [](FcsFile& f) { f.extra = {{"NOTE", "a"}, {"note", "b"}}; },
       "gives keyword note twice; the first value 'a' is kept"},
      {"supplemental TEXT", [](FcsFile& f) { f.replace["$ENDSTEXT"] = "40"; f.replace["$BEGINSTEXT"] = "30"; },
       "supplemental TEXT (bytes 30-40) is not read"},
  };
  for (const auto& c : cases) {
    FcsFile f = tessel_fixture::small_float_file();
    c.change(f);
    const FcsData d = read_fcs_bytes(f.bytes());
    EXPECT_EQ(d.events, 3u) << c.name;
    if (c.warning) {
      ASSERT_EQ(d.warnings.size(), 1u) << c.name;
      EXPECT_THAT(d.warnings[0], HasSubstr(c.warning)) << c.name;
    } else {
      EXPECT_TRUE(d.warnings.empty()) << c.name;
    }
  }
}

struct RefusalCase {
  const char* name;
  std::function<void(FcsFile&)> change;
  std::function<void(std::string&)> damage;  // applied to the finished bytes
  std::vector<const char*> fragments;
};

void set_header_field(std::string& bytes, std::size_t at, const std::string& field) { bytes.replace(at, 8, field); }

TEST(FcsReaderRefusals, NameTheKeywordOrOffsetAndItsValue) {
  const auto none = [](FcsFile&) {};
  const auto keep = [](std::string&) {};
  const RefusalCase cases[] = {
      {"shorter than a HEADER", none, [](std::string& b) { b.resize(30); },
       {"truncated", "HEADER needs 58 bytes, the file has 30"}},
      {"not FCS", none, [](std::string& b) { b[3] = '9'; }, {"does not start with FCS"}},
      {"cut inside TEXT", none, [](std::string& b) { b.resize(80); }, {"TEXT (bytes 58-", "past the end", "80 bytes"}},
      {"cut inside DATA", none, [](std::string& b) { b.resize(b.size() - 3); }, {"truncated", "needs 36 bytes"}},
      {"HEADER offset not a number", none, [](std::string& b) { set_header_field(b, 26, "  12x456"); },
       {"HEADER bytes 26-33 (DATA start) hold '  12x456'"}},
      {"DATA offset past the end", [](FcsFile& f) { f.header_data_offsets = false; f.replace["$ENDDATA"] = "99999"; },
       keep, {"DATA (bytes", "-99999) ends past the end of the file"}},
      {"TEXT overlapping DATA", none,
       [](std::string& b) { set_header_field(b, 18, tessel_fixture::FcsFile::field(std::stoull(b.substr(26, 8)) + 4)); },
       {"TEXT (bytes 58-", "overlap"}},
      {"HEADER and TEXT disagree", [](FcsFile& f) { f.replace["$BEGINDATA"] = "1000"; }, keep,
       {"HEADER gives DATA", "TEXT gives $BEGINDATA 1000"}},
      {"$TOT more than DATA holds", [](FcsFile& f) { f.replace["$TOT"] = "4"; }, keep,
       {"$TOT 4 events of 12 bytes ($PAR 3) need 48 bytes", "holds 36"}},
      {"$PAR more than DATA holds",
       [](FcsFile& f) {
         f.replace["$PAR"] = "4";
         f.extra = {{"$P4N", "X"}, {"$P4B", "32"}, {"$P4R", "1"}, {"$P4E", "0,0"}};
       },
       keep, {"$TOT 3 events of 16 bytes ($PAR 4) need 48 bytes"}},
      {"$PAR beyond the channel keywords", [](FcsFile& f) { f.replace["$PAR"] = "4"; }, keep,
       {"required keyword $P4N is missing"}},
      {"$PAR absurd", [](FcsFile& f) { f.replace["$PAR"] = "99999999999"; }, keep, {"$PAR '99999999999'"}},
      {"huge $TOT", [](FcsFile& f) { f.replace["$TOT"] = "18446744073709551615"; }, keep,
       {"$TOT 18446744073709551615 events", "more bytes than any file holds"}},
      {"missing $DATATYPE", [](FcsFile& f) { f.omit = {"$DATATYPE"}; }, keep, {"required keyword $DATATYPE"}},
      {"missing $BYTEORD", [](FcsFile& f) { f.omit = {"$BYTEORD"}; }, keep, {"required keyword $BYTEORD"}},
      {"missing $TOT in 3.1", [](FcsFile& f) { f.omit = {"$TOT"}; }, keep, {"required keyword $TOT"}},
      {"missing $PnN in 3.0", [](FcsFile& f) { f.version = "FCS3.0"; f.omit = {"$P2N"}; }, keep,
       {"required keyword $P2N"}},
      {"missing $PnB", [](FcsFile& f) { f.omit = {"$P3B"}; }, keep, {"required keyword $P3B"}},
      {"missing $PnR for integers", [](FcsFile& f) { f = integer_file(true); f.omit = {"$P2R"}; }, keep,
       {"required keyword $P2R"}},
      {"no DATA offsets anywhere", [](FcsFile& f) { f.header_data_offsets = false; f.text_data_offsets = false; },
       keep, {"neither HEADER nor TEXT gives the DATA offsets"}},
      {"$MODE C", [](FcsFile& f) { f.replace["$MODE"] = "C"; }, keep, {"$MODE 'C'", "only list mode"}},
      {"$DATATYPE A", [](FcsFile& f) { f.replace["$DATATYPE"] = "A"; }, keep, {"$DATATYPE 'A'", "ASCII"}},
      {"$DATATYPE unknown", [](FcsFile& f) { f.replace["$DATATYPE"] = "Q"; }, keep, {"$DATATYPE 'Q' is not F"}},
      {"$BYTEORD mixed", [](FcsFile& f) { f.replace["$BYTEORD"] = "3,4,1,2"; }, keep,
       {"$BYTEORD '3,4,1,2' is not a supported byte order"}},
      {"F with 16 bits", [](FcsFile& f) { f.channels[0].bits = 16; }, keep, {"$P1B '16' does not match $DATATYPE F"}},
      {"I with 10 bits", [](FcsFile& f) { f = integer_file(true); f.channels[1].bits = 10; }, keep,
       {"$P2B '10'", "multiple of 8 bits"}},
      {"I with a range that is no number", [](FcsFile& f) { f = integer_file(true); f.channels[0].range = "big"; },
       keep, {"$P1R 'big' is not a range"}},
      {"bad amplification", [](FcsFile& f) { f = integer_file(true); f.channels[0].amplification = "2"; }, keep,
       {"$P1E '2'"}},
      {"zero events", [](FcsFile& f) { f.replace["$TOT"] = "0"; }, keep, {"$TOT '0'", "no events"}},
      {"control and non-UTF-8 bytes shown escaped", [](FcsFile& f) { f.replace["$MODE"] = "\x01\xff"; }, keep,
       {"$MODE '\\x01\\xff'"}},
      {"$ keyword twice, different values", [](FcsFile& f) { f.extra = {{"$mode", "C"}}; }, keep,
       {"keyword $mode twice with different values ('L' and 'C')"}},
      {"$PnDATATYPE unknown", [](FcsFile& f) { f.version = "FCS3.2"; f.channels[1].datatype = "Q"; }, keep,
       {"$P2DATATYPE 'Q' is not I, F or D"}},
      {"$PnB against $PnDATATYPE", [](FcsFile& f) { f.version = "FCS3.2"; f.channels[2].datatype = "D"; }, keep,
       {"$P3B '32' does not match $P3DATATYPE D, which needs 64 bits"}},
      {"no $MODE before 3.2", [](FcsFile& f) { f.omit = {"$MODE"}; }, keep, {"required keyword $MODE"}},
      {"$MODE C in 3.2 as well", [](FcsFile& f) { f.version = "FCS3.2"; f.replace["$MODE"] = "C"; }, keep,
       {"$MODE 'C'", "only list mode"}},
      {"neither reading of doubled delimiters gives every keyword a value",
       [](FcsFile& f) { f.extra = {{"LAST", ""}}; },
       [](std::string& b) { b.replace(b.find("/LAST//"), 7, "///LAST"); },
       {"TEXT ends with keyword 'LAST' that has no value"}},
      {"keyword without value", [](FcsFile& f) { f.extra = {{"LAST", "x"}}; },
       [](std::string& b) {
         // Drop "x/" at the end of TEXT and keep the offsets: TEXT then ends "LAST/".
         const std::size_t at = b.find("/LAST/x/");
         b.replace(at, 8, "/LASTKEY");
       },
       {"TEXT ends with keyword 'LASTKEY' that has no value"}},
  };
  for (const auto& c : cases) {
    FcsFile f = tessel_fixture::small_float_file();
    c.change(f);
    std::string bytes = f.bytes();
    c.damage(bytes);
    std::string message = "(no error)";
    try {
      read_fcs_bytes(bytes);
    } catch (const std::invalid_argument& e) {
      message = e.what();
    }
    for (const char* fragment : c.fragments) EXPECT_THAT(message, HasSubstr(fragment)) << c.name;
  }
}

TEST(FcsReaderRefusals, TruncatedStreamWithoutASize) {
  FcsFile f = tessel_fixture::small_float_file();
  std::string bytes = f.bytes();
  Trickle cut(bytes.substr(0, bytes.size() - 1));
  EXPECT_THAT([&] { read_fcs(cut); },
              ::testing::ThrowsMessage<std::invalid_argument>(HasSubstr("the file is truncated: it ends inside DATA")));
}


// FCS 3.2: a channel may store its own value type ($PnDATATYPE) beside the
// file's $DATATYPE, and $MODE may be left out.
TEST(FcsReaderVersions, Fcs32ChannelsOfTheirOwnTypeAndNoMode) {
  struct Case {
    const char* name;
    std::function<void(FcsFile&)> change;
    std::vector<double> values;
    bool double_precision;
  };
  const Case cases[] = {
      {"I file with an F and a D channel",
       [](FcsFile& f) {
         f.datatype = "I";
         f.channels = {{"FSC-A", 32, "262144"}, {"Time", 16, "65536"}, {"CD3", 64, "262144"}, {"Flag", 8, "16"}};
         f.channels[0].datatype = "F";
         f.channels[2].datatype = "D";
         f.events = {{1.5, 65535, 0.1, 255}, {-2.25, 7, 1e300, 16}};
       },
       {1.5, 65535, 0.1, 15, -2.25, 7, 1e300, 0},  // 255, 16: masked to $P4R's 4 bits
       true},
      {"F file with a 16-bit integer channel, big-endian",
       [](FcsFile& f) {
         f.little_endian = false;
         f.channels[2] = {"Time", 16, "1024"};
         f.channels[2].datatype = "I";
         f.events = {{1.5, -2.25, 1023}, {3, 4, 1}, {-0.0, 5, 2}};
       },
       {1.5, -2.25, 1023, 3, 4, 1, -0.0, 5, 2},
       false},
      {"every channel F by its own keyword, no $MODE",
       [](FcsFile& f) {
         for (auto& c : f.channels) c.datatype.assign(1, 'F');  // (assign: GCC 12 warns wrongly on = here)
         f.omit = {"$MODE"};
       },
       {1.5, -2.25, 0, 1e6, double(3.0e-3f), 1, -0.0, double(123456.789f), 2},
       false},
  };
  for (const auto& c : cases) {
    FcsFile f = tessel_fixture::small_float_file();
    f.version = "FCS3.2";
    c.change(f);
    const std::string bytes = f.bytes();
    for (int via_stream = 0; via_stream < 2; ++via_stream) {
      Trickle source(bytes);
      const FcsData d = via_stream ? read_fcs(source) : read_fcs_bytes(bytes);
      EXPECT_EQ(d.version, "FCS3.2") << c.name;
      EXPECT_EQ(d.double_precision, c.double_precision) << c.name;
      EXPECT_THAT(all_values(d), ElementsAreArray(c.values)) << c.name << (via_stream ? " (stream)" : "");
      EXPECT_TRUE(d.warnings.empty()) << c.name;
    }
  }
}

// CELLQuest writes an empty value as nothing between two delimiters, so a
// doubled delimiter there is no escaped delimiter byte: read as one, the last
// keyword would have no value. The whole TEXT is then read with doubled
// delimiters as empty values, and the reader says so.
TEST(FcsReaderText, DoubledDelimitersReadAsEmptyValuesWhereEscapesLeaveAKeywordWithoutValue) {
  FcsFile f;
  f.version = "FCS2.0";
  f.datatype = "I";
  f.little_endian = false;
  f.delimiter = '\\';
  f.text_data_offsets = false;
  f.omit = {"$TOT"};
  const char* names[] = {"FSC-H", "SSC-H", "FL1-H", "FL2-H", "FL3-H", "FL1-A", "FL4-H", "Time"};
  for (const char* name : names) f.channels.push_back({name, 16, "1024"});
  for (int e = 0; e < 40; ++e) {
    std::vector<double> event;
    for (int c = 0; c < 8; ++c) event.push_back((e * 37 + c * 101) % 1024);
    f.events.push_back(event);
  }
  f.extra = {{"$SRC", ""}, {"$CYT", "FACScan"}, {"&1Operator", ""}, {"&13Analysis Doc.", ""}};
  const std::string bytes = f.bytes();
  ASSERT_NE(bytes.find("\\&13Analysis Doc.\\\\"), std::string::npos);  // the file's own spelling
  for (int via_stream = 0; via_stream < 2; ++via_stream) {
    Trickle source(bytes);
    const FcsData d = via_stream ? read_fcs(source) : read_fcs_bytes(bytes);
    EXPECT_EQ(d.events, 40u);
    EXPECT_THAT(d.names, ElementsAreArray(names));
    EXPECT_THAT(all_values(d), ElementsAreArray(flat(f.events)));
    EXPECT_EQ(d.keyword("$SRC"), "");
    EXPECT_EQ(d.keyword("$CYT"), "FACScan");
    EXPECT_EQ(d.keyword("&13Analysis Doc."), "");
    ASSERT_EQ(d.warnings.size(), 1u);
    EXPECT_THAT(d.warnings[0], HasSubstr("keywords '$SRC', '&1Operator', '&13Analysis Doc.' no value"));
  }
}

// DATA past the HEADER's 8 digits (the HEADER gives 0, TEXT the offsets) and
// past 2^32, in a sparse file so that the test writes a few bytes only.
TEST(FcsReaderLargeFiles, DataBeyondEightDigitsAndBeyondFourGigabytes) {
  const std::uint64_t offsets[] = {100'000'123, (std::uint64_t{1} << 32) + 17};
  const auto path = std::filesystem::temp_directory_path() / ("tessel_fcs_sparse_" + std::to_string(::getpid()));
  for (const std::uint64_t at : offsets) {
    FcsFile f = tessel_fixture::small_float_file();
    f.data_at = at;
    const FcsFile::Parts parts = f.parts();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const bool written =
        ::pwrite(fd, parts.head.data(), parts.head.size(), 0) == static_cast<ssize_t>(parts.head.size()) &&
        ::pwrite(fd, parts.data.data(), parts.data.size(), static_cast<off_t>(at)) ==
            static_cast<ssize_t>(parts.data.size());
    struct stat st{};
    ::fstat(fd, &st);
    ::close(fd);
    // A file system without holes would have to write the whole gap.
    if (!written || static_cast<std::uint64_t>(st.st_blocks) * 512 > (std::uint64_t{64} << 20)) {
      std::filesystem::remove(path);
      GTEST_SKIP() << "the temporary folder's file system does not keep sparse files (offset " << at << ")";
    }
    const FcsData d = read_fcs(path.string());
    std::filesystem::remove(path);
    ASSERT_EQ(d.events, 3u) << at;
    std::vector<double> expected;
    for (double v : flat(f.events)) expected.push_back(double(float(v)));
    EXPECT_THAT(all_values(d), ElementsAreArray(expected)) << at;
    EXPECT_TRUE(d.warnings.empty()) << at;
  }
}

}  // namespace
}  // namespace tessel
