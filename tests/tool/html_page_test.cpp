// The page writer: the data written into the template reads back as the
// layout and channels it was given (exact layout, quantised channels within
// half a step), subsamples carry their event numbers, nothing in the data
// can end its script element, and impossible content is refused.
#include "output/html_page.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_process.hpp"

namespace {

using tessel_script::PageContent;

const std::string page_template = "<html><body>before @@TESSEL_PAGE_DATA@@ after</body></html>";

std::vector<unsigned char> from_base64(const std::string& text) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> bytes;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    if (c == '=') break;
    const std::size_t v = alphabet.find(c);
    if (v == std::string::npos) throw std::runtime_error(std::string("not base64: ") + c);
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<unsigned char>((bits >> held) & 255));
    }
  }
  return bytes;
}

struct Written {
  std::string page, header;
  std::vector<unsigned char> bytes;
};

std::string between(const std::string& text, const std::string& open, const std::string& close) {
  const std::size_t a = text.find(open);
  if (a == std::string::npos) return {};
  const std::size_t b = text.find(close, a + open.size());
  return text.substr(a + open.size(), b - a - open.size());
}

Written write(const PageContent& content, const tessel::FloatMatrix& layout) {
  Written w;
  tessel_script::write_page(page_template, content, layout, [&](std::string_view s) { w.page.append(s); });
  w.header = between(w.page, "<script id=\"tessel-header\" type=\"application/json\">", "</script>");
  w.bytes = from_base64(between(w.page, "<script id=\"tessel-points\" type=\"text/plain\">", "</script>"));
  return w;
}

template <class T>
T read_le(const std::vector<unsigned char>& bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < sizeof(T); ++k) v |= std::uint64_t{bytes.at(at + k)} << (8 * k);
  if constexpr (std::is_same_v<T, float>) {
    const auto bits = static_cast<std::uint32_t>(v);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  } else {
    return static_cast<T>(v);
  }
}

// Five events, a three-column layout, two channels (one with a value that is
// not finite, one whose label would end a script element if written as is).
PageContent five_events(tessel::FloatMatrix& layout) {
  layout = tessel::FloatMatrix(5, 3);
  for (std::size_t r = 0; r < 5; ++r) {
    layout(r, 0) = 1.0f + 0.1f * static_cast<float>(r);
    layout(r, 1) = 3.3333333f * static_cast<float>(r) + 1.0f;
    layout(r, 2) = 99.0f;
  }
  PageContent c;
  c.title = "run \"one\".fcs";
  c.layout_names = {"Tessel_1_a", "Tessel_2_a"};
  c.file_events = 5;
  c.rows = {0, 1, 2, 3, 4};
  c.channels = {{"CD3 (</script><b>&)", true}, {"Time", false}};
  c.values = tessel::FloatMatrix(5, 2);
  const float cd3[5] = {-2.0f, 0.0f, 1.0f, 7.5f, 10.0f};
  const float time[5] = {5.0f, std::numeric_limits<float>::quiet_NaN(), 5.0f, 5.0f, 5.0f};
  for (std::size_t r = 0; r < 5; ++r) {
    c.values(r, 0) = cd3[r];
    c.values(r, 1) = time[r];
  }
  return c;
}

TEST(HtmlPage, DataReadsBackAsGiven) {
  tessel::FloatMatrix layout;
  const PageContent content = five_events(layout);
  const Written w = write(content, layout);
  EXPECT_TRUE(w.page.starts_with("<html><body>before <script"));
  EXPECT_TRUE(w.page.ends_with("</script> after</body></html>"));
  // Nothing in the header can close its element; the label arrives escaped.
  EXPECT_EQ(w.header.find('<'), std::string::npos);
  EXPECT_NE(w.header.find(R"x("label":"CD3 (\u003c/script\u003e\u003cb\u003e\u0026)")x"), std::string::npos) << w.header;
  EXPECT_NE(w.header.find(R"("title":"run \"one\".fcs")"), std::string::npos);
  EXPECT_NE(w.header.find(R"("events":5,"shown":5,"subsampled":false)"), std::string::npos) << w.header;
  EXPECT_NE(w.header.find(R"("names":["Tessel_1_a","Tessel_2_a"])"), std::string::npos);
  EXPECT_NE(w.header.find(R"("embedded":true,"lo":-2.0,"hi":10.0)"), std::string::npos) << w.header;

  // x, y (exact), then the channels' codes; no event numbers for a whole file.
  ASSERT_EQ(w.bytes.size(), 5u * 8 + 5u * 2 * 2);
  for (std::size_t r = 0; r < 5; ++r) {
    EXPECT_EQ(read_le<float>(w.bytes, 4 * r), layout(r, 0));
    EXPECT_EQ(read_le<float>(w.bytes, 20 + 4 * r), layout(r, 1));
  }
  const std::size_t codes = 40;
  for (std::size_t r = 0; r < 5; ++r) {
    const double code = read_le<std::uint16_t>(w.bytes, codes + 2 * r);
    const double decoded = -2.0 + code * 12.0 / 65534.0;
    EXPECT_NEAR(decoded, content.values(r, 0), 0.5 * 12.0 / 65534.0) << "event " << r;
  }
  EXPECT_EQ(read_le<std::uint16_t>(w.bytes, codes), 0u);
  EXPECT_EQ(read_le<std::uint16_t>(w.bytes, codes + 8), 65534u);
  // A constant channel is all code 0, its one value not finite 65535.
  const std::size_t time = codes + 10;
  EXPECT_EQ(read_le<std::uint16_t>(w.bytes, time), 0u);
  EXPECT_EQ(read_le<std::uint16_t>(w.bytes, time + 2), 65535u);
}

TEST(HtmlPage, SubsampleCarriesItsEventNumbers) {
  tessel::FloatMatrix layout;
  PageContent content = five_events(layout);
  content.rows = {1, 4};
  content.seed = 42;
  tessel::FloatMatrix values(2, 2);
  for (std::size_t c = 0; c < 2; ++c) {
    values(0, c) = content.values(1, c);
    values(1, c) = content.values(4, c);
  }
  content.values = values;
  const Written w = write(content, layout);
  EXPECT_NE(w.header.find(R"("events":5,"shown":2,"subsampled":true,"seed":42,"event_numbers":true)"),
            std::string::npos)
      << w.header;
  ASSERT_EQ(w.bytes.size(), 2u * 8 + 2u * 4 + 2u * 2 * 2);
  EXPECT_EQ(read_le<float>(w.bytes, 0), layout(1, 0));
  EXPECT_EQ(read_le<float>(w.bytes, 4), layout(4, 0));
  EXPECT_EQ(read_le<float>(w.bytes, 12), layout(4, 1));
  EXPECT_EQ(read_le<std::uint32_t>(w.bytes, 16), 2u);  // 1-based, as in the file
  EXPECT_EQ(read_le<std::uint32_t>(w.bytes, 20), 5u);
}

TEST(HtmlPage, RowsOfAPage) {
  EXPECT_EQ(tessel_script::page_rows(4, 1, 10), (std::vector<std::size_t>{0, 1, 2, 3}));
  const auto a = tessel_script::page_rows(1000, 7, 100);
  ASSERT_EQ(a.size(), 100u);
  for (std::size_t k = 1; k < a.size(); ++k) EXPECT_LT(a[k - 1], a[k]);
  EXPECT_LT(a.back(), 1000u);
  EXPECT_EQ(tessel_script::page_rows(1000, 7, 100), a);
  EXPECT_NE(tessel_script::page_rows(1000, 8, 100), a);
}

TEST(HtmlPage, RefusesWhatCannotBeShown) {
  struct Case {
    const char* what;
    void (*spoil)(PageContent&, tessel::FloatMatrix&, std::string&);
    const char* message;
  };
  const Case cases[] = {
      {"no marker", [](PageContent&, tessel::FloatMatrix&, std::string& t) { t = "<html></html>"; }, "no place for the data"},
      {"one layout column", [](PageContent&, tessel::FloatMatrix& l, std::string&) { l = tessel::FloatMatrix(5, 1); },
       "two layout columns; this layout has 1"},
      {"layout of other rows", [](PageContent&, tessel::FloatMatrix& l, std::string&) { l = tessel::FloatMatrix(4, 2); },
       "a layout of 4 rows for 5 events"},
      {"rows out of order", [](PageContent& c, tessel::FloatMatrix&, std::string&) { c.rows = {0, 2, 1, 3, 4}; },
       "increasing row numbers"},
      {"row beyond the file", [](PageContent& c, tessel::FloatMatrix&, std::string&) { c.rows = {0, 1, 2, 3, 5}; },
       "increasing row numbers"},
      {"values of another shape", [](PageContent& c, tessel::FloatMatrix&, std::string&) { c.values = tessel::FloatMatrix(5, 1); },
       "5 x 1, not 5 x 2"},
  };
  for (const Case& k : cases) {
    tessel::FloatMatrix layout;
    PageContent content = five_events(layout);
    std::string templ = page_template;
    k.spoil(content, layout, templ);
    try {
      tessel_script::write_page(templ, content, layout, [](std::string_view) {});
      ADD_FAILURE() << k.what << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(k.message), std::string::npos) << k.what << ": " << e.what();
    }
  }
}

class ToolPage : public tool_process::ScratchSuite<ToolPage> {
 protected:
  static void SetUpTestSuite() {
    make_folder("tessel_page_");
    std::string table = "CD3,CD4,Time,ID\n";
    for (int r = 0; r < 60; ++r) {
      table += std::to_string(r % 3 * 5 + r % 7 * 0.1) + "," + std::to_string(r % 3 * 4 + r % 5 * 0.1) + "," +
               std::to_string(r) + ",e" + std::to_string(r) + "\n";
    }
    tool_process::write_file(path("in.csv"), table);
  }
};

TEST_F(ToolPage, WritesThePageBesideTheTable) {
  const auto o = run({"-i", path("in.csv"), "-o", path("out.csv"), "-r", "x", "--seed", "3", "--channels",
                      "CD3,CD4", "--html", path("page.html")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("Saved page " + path("page.html")), std::string::npos);
  const std::string page = tool_process::slurp(path("page.html"));
  EXPECT_NE(page.find("<!doctype html>"), std::string::npos);
  EXPECT_EQ(page.find("@@TESSEL_PAGE_DATA@@"), std::string::npos);
  EXPECT_NE(page.find(R"("names":["Tessel_1_x","Tessel_2_x"])"), std::string::npos);
  EXPECT_NE(page.find(R"({"label":"CD3","embedded":true)"), std::string::npos);
  EXPECT_NE(page.find(R"({"label":"Time","embedded":false,"lo":0.0,"hi":59.0})"), std::string::npos);
  // The table is the one a run without the page writes.
  const auto plain = run({"-i", path("in.csv"), "-o", path("plain.csv"), "-r", "x", "--seed", "3", "--channels",
                          "CD3,CD4"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(tool_process::slurp(path("out.csv")), tool_process::slurp(path("plain.csv")));
}

TEST_F(ToolPage, PlacementsOnASavedMapGetTheirPage) {
  const auto fit = run({"-i", path("in.csv"), "-o", path("fit.csv"), "-r", "m", "--seed", "3", "--channels",
                        "CD3,CD4", "--save-model", path("map.tessel")});
  ASSERT_EQ(fit.status, 0) << fit.out << fit.err;
  const auto placed = run({"-i", path("in.csv"), "-o", path("placed.csv"), "-r", "m", "--channels", "CD3,CD4",
                           "--model", path("map.tessel"), "--html", path("placed.html")});
  ASSERT_EQ(placed.status, 0) << placed.out << placed.err;
  const std::string page = tool_process::slurp(path("placed.html"));
  EXPECT_NE(page.find(R"("events":60,"shown":60)"), std::string::npos);
  EXPECT_NE(page.find(R"("names":["Tessel_1_m","Tessel_2_m"])"), std::string::npos);
}

TEST_F(ToolPage, RefusedBeforeAnyWork) {
  const auto missing = run({"-i", path("in.csv"), "-o", path("out2.csv"), "--html", path("no/such/page.html")});
  EXPECT_NE(missing.status, 0);
  // The tool reports on standard output, as the host applications read it.
  const std::string said = missing.out + missing.err;
  EXPECT_NE(said.find("cannot write the page '" + path("no/such/page.html") + "'"), std::string::npos) << said;
  EXPECT_EQ(missing.out.find("Start embedding"), std::string::npos);
  const auto sample = run({"-i", path("in.csv"), "-o", path("s.csv"), "--sample", "5", "--html", path("p.html")});
  EXPECT_NE(sample.status, 0);
  EXPECT_NE((sample.out + sample.err).find("cannot be used with --html"), std::string::npos) << sample.out;
  const auto one = run({"-i", path("in.csv"), "-o", path("o.csv"), "-c", "1", "--html", path("p.html")});
  EXPECT_NE(one.status, 0);
  EXPECT_NE((one.out + one.err).find("--html shows the first two layout columns"), std::string::npos) << one.out;
}

}  // namespace
