// The FCS writer: what it writes reads back through the reader with every
// original value and the layout unchanged, the TEXT keeps the original
// keywords and carries the ones a reader needs, D is used only when floats
// would round, and refusals leave an existing output as it was.
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fcs/fcs_frame.hpp"
#include "fcs/fcs_text.hpp"
#include "fcs_fixture.hpp"
#include <tessel/fcs.hpp>

namespace tessel {
namespace {

namespace fs = std::filesystem;
using tessel_fixture::FcsFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class FcsWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tessel_fcs_writer_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes `original` plus `layout` and reads the result back.
  FcsData round_trip(const FcsData& original, const tessel::FloatMatrix& layout) {
    const std::string path = (dir_ / "out.fcs").string();
    write_fcs(path, original, {"Tessel_1_R", "Tessel_2_R"}, layout);
    return read_fcs(path);
  }

  fs::path dir_;
};

tessel::FloatMatrix layout_for(std::size_t events) {
  tessel::FloatMatrix m(events, 2);
  for (std::size_t r = 0; r < events; ++r) {
    m(r, 0) = -3.75f + 1.1f * static_cast<float>(r);
    m(r, 1) = 1e-7f * static_cast<float>(r + 1);
  }
  return m;
}

void expect_same_values(const FcsData& original, const tessel::FloatMatrix& layout, const FcsData& back) {
  ASSERT_EQ(back.events, original.events);
  ASSERT_EQ(back.channels(), original.channels() + layout.cols());
  for (std::size_t r = 0; r < original.events; ++r) {
    for (std::size_t c = 0; c < original.channels(); ++c) {
      ASSERT_EQ(back.value(r, c), original.value(r, c)) << "event " << r + 1 << " channel " << c + 1;
    }
    for (std::size_t k = 0; k < layout.cols(); ++k) {
      ASSERT_EQ(back.value(r, original.channels() + k), static_cast<double>(layout(r, k)));
    }
  }
}

TEST_F(FcsWriter, RoundTripOfEachKindOfInput) {
  struct Case {
    const char* name;
    FcsFile file;
    const char* datatype;  // expected in the output
  };
  FcsFile big_endian_float = tessel_fixture::small_float_file();
  big_endian_float.little_endian = false;
  big_endian_float.version = "FCS3.0";
  FcsFile small_ints;
  small_ints.datatype = "I";
  small_ints.channels = {{"A", 16, "1024"}, {"B", 32, "16777216"}, {"Time", 8, "256"}};
  small_ints.events = {{0xfc01, 16777215, 255}, {7, 0, 1}};
  FcsFile wide_ints = small_ints;
  wide_ints.channels[1].range = "4294967296";
  wide_ints.events[1][1] = 16777217;  // not exact as a float
  FcsFile doubles_exact_as_float = tessel_fixture::small_float_file();
  doubles_exact_as_float.datatype = "D";
  for (auto& c : doubles_exact_as_float.channels) c.bits = 64;
  for (auto& e : doubles_exact_as_float.events) {
    for (double& v : e) v = static_cast<float>(v);
  }
  FcsFile doubles = doubles_exact_as_float;
  doubles.events[2][0] = 0.1;
  FcsFile log_amplified = small_ints;
  log_amplified.channels[0].amplification = "3,1";
  const Case cases[] = {
      {"F big-endian 3.0", big_endian_float, "F"},
      {"I up to 24 bits", small_ints, "F"},
      {"I beyond 2^24", wide_ints, "D"},
      {"D exact as floats", doubles_exact_as_float, "F"},
      {"D", doubles, "D"},
      {"I log-amplified", log_amplified, "D"},
  };
  for (const auto& c : cases) {
    const FcsData original = read_fcs_bytes(c.file.bytes());
    const tessel::FloatMatrix layout = layout_for(original.events);
    const FcsData back = round_trip(original, layout);
    expect_same_values(original, layout, back);
    EXPECT_EQ(back.version, "FCS3.1") << c.name;
    EXPECT_EQ(back.keyword("$DATATYPE"), c.datatype) << c.name;
    EXPECT_EQ(back.keyword("$BYTEORD"), "1,2,3,4") << c.name;
    for (std::size_t ch = 1; ch <= back.channels(); ++ch) {
      EXPECT_EQ(back.keyword("$P" + std::to_string(ch) + "E"), "0,0") << c.name << " channel " << ch;
    }
  }
}

TEST_F(FcsWriter, TextKeepsOriginalKeywordsAndHoldsTheRequiredOnes) {
  FcsFile f = tessel_fixture::small_float_file();
  f.channels[1].marker = "CD4|CD8";  // the writer's first-choice delimiter
  f.extra = {{"$FIL", "run/1.fcs"}, {"Operator", "A. B\xc3\xa9"}, {"$P2V", "450"},
             {"$P4N", "stale"}, {"$P4R", "9"}};
  const FcsData original = read_fcs_bytes(f.bytes());
  tessel::FloatMatrix layout = layout_for(3);
  layout(1, 0) = -250.5f;
  const FcsData back = round_trip(original, layout);
  expect_same_values(original, layout, back);

  EXPECT_THAT(back.names, ElementsAre("FSC-A", "CD3", "Time", "Tessel_1_R", "Tessel_2_R"));
  EXPECT_THAT(back.markers, ElementsAre("", "CD4|CD8", "", "", ""));
  EXPECT_EQ(back.keyword("$FIL"), "run/1.fcs");
  EXPECT_EQ(back.keyword("Operator"), "A. B\xc3\xa9");
  EXPECT_EQ(back.keyword("$P2V"), "450");
  EXPECT_EQ(back.keyword("$P1R"), "262144");
  // The stale fourth channel's keywords give way to the first layout channel.
  EXPECT_EQ(back.keyword("$P4N"), "Tessel_1_R");
  EXPECT_EQ(back.keyword("$P4R"), "251");  // covers |-250.5|
  EXPECT_EQ(back.keyword("$P5R"), "1");
  for (const char* required : {"$BEGINANALYSIS", "$ENDANALYSIS", "$BEGINSTEXT", "$ENDSTEXT", "$BEGINDATA",
                               "$ENDDATA", "$MODE", "$NEXTDATA", "$PAR", "$TOT", "$P5B", "$P5E", "$P5N", "$P5R"}) {
    EXPECT_TRUE(back.keyword(required).has_value()) << required;
  }
  EXPECT_EQ(back.keyword("$PAR"), "5");
  EXPECT_EQ(back.keyword("$TOT"), "3");
  EXPECT_TRUE(back.warnings.empty());
  // No keyword appears twice (the reader keeps repeats once, so count the bytes).
  std::ifstream in(dir_ / "out.fcs", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string text = bytes.str();
  EXPECT_EQ(text.substr(0, 10), "FCS3.1    ");
  const char delimiter = text[58];
  const std::string p4n = std::string(1, delimiter) + "$P4N" + delimiter;
  EXPECT_EQ(text.find(p4n), text.rfind(p4n));
}

TEST_F(FcsWriter, RefusalsLeaveTheExistingOutput) {
  const FcsData original = read_fcs_bytes(tessel_fixture::small_float_file().bytes());
  const fs::path out = dir_ / "out.fcs";
  {
    std::ofstream keep(out);
    keep << "earlier result";
  }
  struct Case {
    const char* name;
    std::vector<std::string> names;
    tessel::FloatMatrix layout;
    const char* fragment;
  };
  const Case cases[] = {
      {"name already a channel", {"Tessel_1_R", "CD3"}, layout_for(3), "already has a channel named 'CD3'"},
      {"rows differ", {"a", "b"}, layout_for(2), "2 layout rows for 3 events"},
      {"names differ", {"a"}, layout_for(3), "1 names for 2 layout columns"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT([&] { write_fcs(out.string(), original, c.names, c.layout); },
                ::testing::ThrowsMessage<std::invalid_argument>(HasSubstr(c.fragment)))
        << c.name;
  }
  EXPECT_THAT([&] { write_fcs((dir_ / "missing" / "out.fcs").string(), original, {"a", "b"}, layout_for(3)); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("cannot write the FCS file")));
  std::ifstream in(out);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "earlier result");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// The output says how it was changed and by what: $ORIGINALITY never less
// than the original's, $LAST_MODIFIER and $LAST_MODIFIED written anew, the
// writer's own keywords replacing any of the same name.
TEST_F(FcsWriter, ModificationKeywordsAndTheWritersOwn) {
  struct Case {
    const char* name;
    std::function<void(FcsFile&)> change;
    const char* originality;
  };
  const Case cases[] = {
      {"layout appended to an original file", [](FcsFile&) {}, "Appended"},
      {"a log-amplified channel written linear",
       [](FcsFile& f) {
         f.datatype = "I";
         f.channels = {{"Log", 16, "1024", "", "4,1"}, {"Lin", 16, "1024"}, {"T", 16, "1024"}};
         f.events = {{0, 1, 2}, {512, 3, 4}, {1023, 5, 6}};
       },
       "DataModified"},
      {"an FCS 3.2 integer channel of its own, log-amplified, written linear",
       [](FcsFile& f) {
         f.version = "FCS3.2";
         f.channels[2] = {"Log", 16, "1024", "", "4,1"};
         f.channels[2].datatype = "I";
       },
       "DataModified"},
      {"already modified by another program",
       [](FcsFile& f) { f.extra = {{"$ORIGINALITY", "DataModified"}, {"$LAST_MODIFIER", "other"}}; },
       "DataModified"},
  };
  const std::string path = (dir_ / "out.fcs").string();
  for (const auto& c : cases) {
    FcsFile f = tessel_fixture::small_float_file();
    f.extra.push_back({"TESSEL_SEED", "stale"});
    c.change(f);
    const FcsData original = read_fcs_bytes(f.bytes());
    FcsProvenance provenance;
    provenance.modifier = "Tessel_Script 9.9";
    provenance.modified_at = std::time_t{1798761599};  // 2026-12-31 23:59:59 UTC
    provenance.keywords = {{"TESSEL_SEED", "7"}, {"TESSEL_CHANNELS", "2,FSC-A,CD3"}};
    write_fcs(path, original, {"Tessel_1_R", "Tessel_2_R"}, layout_for(3), provenance);
    const FcsData back = read_fcs(path);
    EXPECT_EQ(back.keyword("$ORIGINALITY"), c.originality) << c.name;
    EXPECT_EQ(back.keyword("$LAST_MODIFIER"), "Tessel_Script 9.9") << c.name;
    EXPECT_EQ(back.keyword("$LAST_MODIFIED"), "31-DEC-2026 23:59:59") << c.name;
    EXPECT_EQ(back.keyword("TESSEL_SEED"), "7") << c.name;
    EXPECT_EQ(back.keyword("TESSEL_CHANNELS"), "2,FSC-A,CD3") << c.name;
    EXPECT_TRUE(back.warnings.empty()) << c.name;  // no keyword given twice
  }
}

// Keywords holding the usual delimiters, at their edges too, read back exactly:
// the writer takes a delimiter none of them holds.
TEST_F(FcsWriter, KeywordsHoldingTheUsualDelimitersReadBackExactly) {
  FcsFile f = tessel_fixture::small_float_file();
  f.delimiter = '\x01';
  f.extra = {{"$FIL", "|run/1\\a!b~c^d#e|"}, {"$COM", "/starts and ends with/"}, {"Note", "#"}};
  const FcsData original = read_fcs_bytes(f.bytes());
  const FcsData back = round_trip(original, layout_for(3));
  EXPECT_EQ(back.keyword("$FIL"), "|run/1\\a!b~c^d#e|");
  EXPECT_EQ(back.keyword("$COM"), "/starts and ends with/");
  EXPECT_EQ(back.keyword("Note"), "#");
  EXPECT_TRUE(back.warnings.empty());
}

// Without a time of its own, the output is dated by SOURCE_DATE_EPOCH when
// set, so that two runs can write the same bytes.
TEST_F(FcsWriter, ModificationTimeFromSourceDateEpoch) {
  const FcsData original = read_fcs_bytes(tessel_fixture::small_float_file().bytes());
  const std::string a = (dir_ / "a.fcs").string(), b = (dir_ / "b.fcs").string();
  const char* before = std::getenv("SOURCE_DATE_EPOCH");
  const std::string saved = before ? before : "";
  ::setenv("SOURCE_DATE_EPOCH", "86400", 1);
  write_fcs(a, original, {"Tessel_1_R", "Tessel_2_R"}, layout_for(3));
  write_fcs(b, original, {"Tessel_1_R", "Tessel_2_R"}, layout_for(3));
  if (before) {
    ::setenv("SOURCE_DATE_EPOCH", saved.c_str(), 1);
  } else {
    ::unsetenv("SOURCE_DATE_EPOCH");
  }
  EXPECT_EQ(read_fcs(a).keyword("$LAST_MODIFIED"), "02-JAN-1970 00:00:00");
  const auto bytes = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  EXPECT_EQ(bytes(a), bytes(b));
}

// Offsets past the HEADER's 8 digits, and past 2^32, are 0 in the HEADER and
// exact in TEXT; the data itself is not written, only HEADER and TEXT.
TEST(FcsWriterFrame, OffsetsBeyondEightDigitsAndFourGigabytes) {
  struct Case {
    std::uint64_t data_length;
    bool in_header;
  };
  const Case cases[] = {{1000, true}, {100'000'000, false}, {(std::uint64_t{1} << 32) + 5, false}};
  for (const auto& c : cases) {
    const std::vector<FcsKeyword> keywords = {{"$BEGINDATA", ""}, {"$ENDDATA", ""}, {"$TOT", "1"}};
    const fcs::Frame frame = fcs::frame_data_set(keywords, c.data_length);
    ASSERT_EQ(frame.header.size(), 58u);
    EXPECT_EQ(frame.data_begin, 58 + frame.text.size());
    EXPECT_EQ(frame.data_end, frame.data_begin + c.data_length - 1);
    const fcs::Text text = fcs::parse_text(frame.text, 58);
    EXPECT_EQ(*text.find("$BEGINDATA"), std::to_string(frame.data_begin)) << c.data_length;
    EXPECT_EQ(*text.find("$ENDDATA"), std::to_string(frame.data_end)) << c.data_length;
    const std::string data_fields = frame.header.substr(26, 16);
    if (c.in_header) {
      EXPECT_EQ(data_fields, FcsFile::field(frame.data_begin) + FcsFile::field(frame.data_end));
    } else {
      EXPECT_EQ(data_fields, "       0       0") << c.data_length;
    }
    EXPECT_EQ(frame.header.substr(10, 16), FcsFile::field(58) + FcsFile::field(57 + frame.text.size()));
  }
}

}  // namespace
}  // namespace tessel
