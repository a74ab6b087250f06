// Tessel_Script on FCS files and with the channel options: an FCS input lays
// out exactly like the same values given as CSV, FCS output carries every
// channel plus the layout, channel choices and their refusals reach the user,
// --sample writes a seeded subsample of the raw events, --plot a PNG.
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tessel/number_text.hpp>
#include <tessel/tessel.hpp>

#include "fcs_fixture.hpp"
#include <tessel/fcs.hpp>
#include "tool_process.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tool_process::Outcome;
using tool_process::slurp;
using tool_process::table_rows;
using tool_process::table_values;

constexpr int events = 150;
const std::string banners = "Init Tessel script, loading modules\nInitializing Tessel\n";

// Four groups of events over four measured channels and a Time channel;
// every value a multiple of 1/8, so its text is exact in both formats.
tessel_fixture::FcsFile event_file() {
  tessel_fixture::FcsFile f;
  f.channels = {{"FSC-A", 32, "262144"},
                {"SSC-A", 32, "262144"},
                {"CD3", 32, "1024", "CD3 BV421"},
                {"CD4", 32, "1024", "CD4 PE"},
                {"Time", 32, "1024"}};
  for (int i = 0; i < events; ++i) {
    const int g = i % 4;
    std::vector<double> row;
    for (int k = 0; k < 4; ++k) {
      const double v = ((g + k) % 4) * 40.0 - 3 * g + 6 * std::sin(i * 1.3 + k * 0.7);
      row.push_back(std::round(v * 8) / 8);
    }
    row.push_back(i);
    f.events.push_back(row);
  }
  return f;
}

class ToolFcsRun : public tool_process::ScratchSuite<ToolFcsRun> {
 protected:
  static void SetUpTestSuite() {
    make_folder("tessel_fcs_run_");
    const auto fcs = event_file();
    // Named .csv: the content, not the name, makes it FCS.
    tool_process::write_file(dir_ / "events_fcs.csv", fcs.bytes());
    tool_process::write_file(dir_ / "events.fcs", fcs.bytes());
    std::string plain = "FSC-A,SSC-A,CD3,CD4,Event\n", scaled = plain;
    for (int i = 0; i < events; ++i) {
      for (int k = 0; k < 4; ++k) {
        const double x = fcs.events[i][k];
        plain += tessel::format_double(x) + ",";
        scaled += tessel::format_float(static_cast<float>(std::asinh(x / 5))) + ",";
      }
      for (auto* t : {&plain, &scaled}) {
        *t += 'e';
        *t += std::to_string(i);
        *t += '\n';
      }
    }
    tool_process::write_file(dir_ / "events.csv", plain);
    tool_process::write_file(dir_ / "scaled.csv", scaled);
  }
};

TEST_F(ToolFcsRun, SeededFcsRunLaysOutLikeTheSameValuesAsCsv) {
  struct Case {
    const char* name;
    std::vector<std::string> fcs_args, csv_args;
    std::string channel_lines;  // printed by the FCS run
  };
  const Case cases[] = {
      {"default: the markers, logicle with T from $PnR; the same preparation asked of the CSV copy",
       {"-i", path("events_fcs.csv")},
       {"-i", path("events.csv"), "--channels", "CD3,CD4", "--transform", "logicle", "--logicle", "T=1024"},
       "Channels used: CD3 (CD3 BV421), CD4 (CD4 PE)\n"
       "Channels left out: FSC-A (scatter), SSC-A (scatter), Time (time)\nCompensation: none\n"},
      {"arcsinh of chosen channels equals the scaled values",
       {"-i", path("events.fcs"), "--arcsinh", "5", "--channels", "FSC-A, 2,CD3 BV421,CD4"},
       {"-i", path("scaled.csv")},
       "Channels used: FSC-A, SSC-A, CD3 (CD3 BV421), CD4 (CD4 PE)\nCompensation: none\n"
       "Scale of FSC-A: arcsinh cofactor 5.0\nScale of SSC-A: arcsinh cofactor 5.0\n"
       "Scale of CD3 (CD3 BV421): arcsinh cofactor 5.0\nScale of CD4 (CD4 PE): arcsinh cofactor 5.0\n"},
      {"linear and uncompensated on request: every channel but Time, as read",
       {"-i", path("events.fcs"), "--transform", "linear", "--compensation", "none", "--exclude-channels", "Time",
        "--channels", "1,2,3,4"},
       {"-i", path("events.csv")},
       "Channels used: FSC-A, SSC-A, CD3 (CD3 BV421), CD4 (CD4 PE)\nCompensation: none\n"
       "Scale of FSC-A: linear\nScale of SSC-A: linear\nScale of CD3 (CD3 BV421): linear\nScale of CD4 (CD4 PE): linear\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> fcs_args = c.fcs_args, csv_args = c.csv_args;
    for (auto* args : {&fcs_args, &csv_args}) args->insert(args->end(), {"--seed", "5", "-r", "R"});
    fcs_args.insert(fcs_args.end(), {"-o", path("from_fcs.csv")});
    csv_args.insert(csv_args.end(), {"-o", path("from_csv.csv")});
    const Outcome f = run(fcs_args), v = run(csv_args);
    ASSERT_EQ(f.status, 0) << c.name << f.out;
    ASSERT_EQ(v.status, 0) << c.name << v.out;
    EXPECT_THAT(f.out, StartsWith(banners + "Start reading FCS file\nRead 150 events of 5 channels\n" +
                                  c.channel_lines))
        << c.name;
    EXPECT_THAT(f.out, HasSubstr("\nStart embedding\n")) << c.name;
    if (c.csv_args.size() == 2) {
      // The CSV run prints exactly the lines it printed before channels existed.
      EXPECT_THAT(v.out, StartsWith(banners + "Start reading CSV in chunks\nStart reading CSV file for Halvix Tessel\n"
                                              "Array read it dimensions:  (150, 5)\nStart embedding\n"))
          << c.name;
    }
    const std::string table = slurp(path("from_fcs.csv"));
    EXPECT_EQ(tool_process::table_problem(table, events, "Tessel_1_R,Tessel_2_R"), "") << c.name;
    EXPECT_EQ(table, slurp(path("from_csv.csv"))) << c.name;
  }
}

TEST_F(ToolFcsRun, FcsOutputKeepsEveryChannelAndAppendsTheLayout) {
  const auto fixture = event_file();
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> original_names;
    const char* embedded;  // TESSEL_CHANNELS
  };
  const Case cases[] = {
      {"FCS input", path("events.fcs"), {"FSC-A", "SSC-A", "CD3", "CD4", "Time"}, "2,CD3,CD4"},
      {"CSV input: its measurement columns become channels", path("events.csv"), {"FSC-A", "SSC-A", "CD3", "CD4"},
       "4,FSC-A,SSC-A,CD3,CD4"},
  };
  for (const auto& c : cases) {
    const std::string out = path("out.FCS"), table = path("beside.csv");
    const Outcome o = run({"-i", c.input, "-o", out, "--table", table, "-r", "R", "--seed", "3"});
    ASSERT_EQ(o.status, 0) << c.name << o.out;
    EXPECT_THAT(o.out, HasSubstr("Saved FCS file " + out + "\nSaved embedding table " + table + "\n")) << c.name;
    const tessel::FcsData back = tessel::read_fcs(out);
    auto names = c.original_names;
    names.insert(names.end(), {"Tessel_1_R", "Tessel_2_R"});
    EXPECT_EQ(back.names, names) << c.name;
    // The file says how its layout was made.
    EXPECT_EQ(back.keyword("$ORIGINALITY"), "Appended") << c.name;
    EXPECT_EQ(back.keyword("$LAST_MODIFIER"), std::string("Tessel_Script ") + tessel::version) << c.name;
    EXPECT_TRUE(back.keyword("$LAST_MODIFIED").has_value()) << c.name;
    EXPECT_EQ(back.keyword("TESSEL_VERSION"), tessel::version) << c.name;
    EXPECT_EQ(back.keyword("TESSEL_SEED"), "3") << c.name;
    EXPECT_EQ(back.keyword("TESSEL_PARAMETERS"), "n_dims=2,n_neighbors=10,MN_ratio=0.5,FP_ratio=2.0") << c.name;
    EXPECT_EQ(back.keyword("TESSEL_CHANNELS"), c.embedded) << c.name;
    ASSERT_EQ(back.events, static_cast<std::size_t>(events)) << c.name;
    const auto layout = table_values(slurp(table));
    ASSERT_EQ(layout.size(), static_cast<std::size_t>(events)) << c.name;
    const std::size_t n = c.original_names.size();
    for (std::size_t r = 0; r < back.events; ++r) {
      for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(back.value(r, k), fixture.events[r][k]) << c.name << r;
      for (std::size_t k = 0; k < 2; ++k) ASSERT_EQ(back.value(r, n + k), layout[r][k]) << c.name << r;
    }
  }
  // CSV cell identifiers have no place in an FCS file: refused before any work.
  const Outcome o = run({"-i", path("events.csv"), "--isOmnyra", "-o", path("cells.fcs")});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.out, HasSubstr("an FCS output cannot hold the cell identifiers of the sequencing layout"));
  EXPECT_THAT(o.out, Not(HasSubstr("Start embedding")));
  EXPECT_FALSE(fs::exists(path("cells.fcs")));
}

TEST_F(ToolFcsRun, ReadingAndChannelFailuresNameTheFileKindAndTheChannels) {
  auto bad_mode = event_file();
  bad_mode.replace["$MODE"] = "C";
  tool_process::write_file(dir_ / "bad_mode.fcs", bad_mode.bytes());
  const std::string fcs_channels =
      "; available channels: 1 FSC-A, 2 SSC-A, 3 CD3 (CD3 BV421), 4 CD4 (CD4 PE), 5 Time";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;  // fragment of the report
    std::string stage;
  };
  const Case cases[] = {
      {"unsupported mode", {"-i", path("bad_mode.fcs")}, "$MODE", "while reading the FCS file"},
      {"unknown channel", {"-i", path("events.fcs"), "--channels", "CD3,CD9"},
       "--channels names an unknown channel 'CD9'" + fcs_channels, "while choosing the channels of the FCS file"},
      {"channel named twice", {"-i", path("events.fcs"), "--channels", "CD3 BV421,3"},
       "--channels names channel CD3 (CD3 BV421) twice", "while choosing the channels of the FCS file"},
      {"CSV header names, everything excluded", {"-i", path("events.csv"), "--exclude-channels", "FSC-A,SSC-A,CD3,4"},
       "the channel selection is empty; available channels: 1 FSC-A, 2 SSC-A, 3 CD3, 4 CD4",
       "while choosing the channels of the event table"},
      {"unknown colour channel", {"-i", path("events.fcs"), "--plot", path("p.png"), "--plot-color", "CD8"},
       "--plot-color names an unknown channel 'CD8'" + fcs_channels, "while choosing the channels of the FCS file"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", path("never.csv")});
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_THAT(o.out, HasSubstr(c.message)) << c.name << o.out;
    EXPECT_THAT(o.out, HasSubstr("It arose " + c.stage + ".\n")) << c.name;
    EXPECT_FALSE(fs::exists(path("never.csv"))) << c.name;
    EXPECT_FALSE(fs::exists(path("p.png"))) << c.name;
  }
}

TEST_F(ToolFcsRun, ReaderWarningsArePrinted) {
  auto more = event_file();
  more.replace["$NEXTDATA"] = "123456";
  tool_process::write_file(dir_ / "more.fcs", more.bytes());
  const Outcome o = run({"-i", path("more.fcs"), "-o", path("more.csv")});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_THAT(o.out, HasSubstr("Start reading FCS file\nFCS file: it holds more than one data set ($NEXTDATA "
                               "123456); only the first is read\nRead 150 events"));
}

TEST_F(ToolFcsRun, PlotColouredByAMarkerDecodesAsPng) {
  const std::string picture = path("layout.png");
  const Outcome o = run({"-i", path("events.fcs"), "-o", path("plotted.csv"), "--plot", picture, "--plot-color",
                         "CD4 PE"});
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_THAT(o.out, HasSubstr("Saved picture " + picture + "\n"));
  const std::string bytes = slurp(picture);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) << image.message;
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;
  EXPECT_GT(image.width, 0u);
  EXPECT_GT(image.height, 0u);
  // Not a blank canvas: the points and the colour scale left more than one shade.
  EXPECT_NE(std::count(pixels.begin(), pixels.end(), pixels[0]), static_cast<std::ptrdiff_t>(pixels.size()));

  const Outcome v = run({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, banners + "Tessel_Script " + tessel::version + "\n");
}

TEST_F(ToolFcsRun, SampleIsSeededAndHoldsTheRawChosenValues) {
  const auto fixture = event_file();
  const auto sample = [&](const std::string& out, std::vector<std::string> extra) {
    std::vector<std::string> args = {"-i", path("events.fcs"), "-o", path(out)};
    args.insert(args.end(), extra.begin(), extra.end());
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 0) << o.out;
    return slurp(path(out));
  };
  const std::string a = sample("s1.csv", {"--sample", "40", "--seed", "9"});
  EXPECT_EQ(sample("s2.csv", {"--sample", "40", "--seed", "9", "--threads", "2"}), a);
  EXPECT_NE(sample("s3.csv", {"--sample", "40", "--seed", "10"}), a);

  const auto rows = table_rows(a);
  ASSERT_EQ(rows.size(), 41u);
  // The FCS defaults' channels: scatter and time left out.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Source", "CD3", "CD4"}));
  int previous = 0;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    ASSERT_EQ(rows[r].size(), 3u);
    ASSERT_THAT(rows[r][0], StartsWith("events.fcs#"));
    const int event = std::stoi(rows[r][0].substr(11));
    EXPECT_GT(event, previous) << "events in file order";
    previous = event;
    for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(std::stod(rows[r][k + 1]), fixture.events[event - 1][k + 2]);
  }

  // More than there are: every event; the channel options choose the columns.
  const auto all = table_rows(sample("s4.csv", {"--sample", "1000", "--channels", "CD4,Time"}));
  ASSERT_EQ(all.size(), static_cast<std::size_t>(events) + 1);
  EXPECT_EQ(all[0], (std::vector<std::string>{"Source", "CD4", "Time"}));
  EXPECT_EQ(all[150], (std::vector<std::string>{"events.fcs#150", tessel::format_float(
                                                                      static_cast<float>(fixture.events[149][3])),
                                                "149.0"}));
}

}  // namespace
