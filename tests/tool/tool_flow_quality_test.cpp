// The map of a flow file with default options: a labelled sample with scatter,
// eight fluorescence markers, Time and a spillover matrix lays out as well as
// its hand-prepared marker channels do (10-nearest-neighbour label accuracy
// within 0.01), and so does a copy another tool already compensated and
// logicle-scaled (its scatter left linear). The options of the tool before
// it prepared flow files (every channel but Time, linear, uncompensated)
// fall short of that mark, which is what makes it a test.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tessel/cytometry.hpp>
#include <tessel/number_text.hpp>

#include "fcs_fixture.hpp"
#include "flow_sample.hpp"
#include "tool_process.hpp"

namespace {

namespace cy = tessel::cytometry;
using ::testing::HasSubstr;
using tool_process::Outcome;

constexpr std::size_t kEvents = 3000;
const cy::LogicleParams kHandLogicle{262144, 0.5, 4.5, 0};

// Share of events whose 10 nearest layout neighbours (brute force) mostly
// carry their own label.
double knn_accuracy(const std::string& table, const std::vector<int>& labels) {
  const auto rows = tool_process::table_rows(table);
  std::vector<std::pair<double, double>> xy;
  for (std::size_t r = 1; r < rows.size(); ++r) xy.emplace_back(std::stod(rows[r][0]), std::stod(rows[r][1]));
  EXPECT_EQ(xy.size(), labels.size());
  std::size_t right = 0;
  std::vector<std::pair<double, std::size_t>> d(xy.size());
  for (std::size_t i = 0; i < xy.size(); ++i) {
    for (std::size_t j = 0; j < xy.size(); ++j) {
      const double dx = xy[i].first - xy[j].first, dy = xy[i].second - xy[j].second;
      d[j] = {j == i ? 1e300 : dx * dx + dy * dy, j};
    }
    std::partial_sort(d.begin(), d.begin() + 10, d.end());
    int votes[16] = {};
    for (int k = 0; k < 10; ++k) ++votes[labels[d[static_cast<std::size_t>(k)].second]];
    if (std::max_element(votes, votes + 16) - votes == labels[i]) ++right;
  }
  return static_cast<double>(right) / static_cast<double>(xy.size());
}

class ToolFlowQuality : public tool_process::ScratchSuite<ToolFlowQuality> {
 protected:
  static void SetUpTestSuite() {
    make_folder("tessel_flow_quality_");
    sample_ = tessel_fixture::make_flow_sample(kEvents, 41);
    const auto& s = sample_;
    tessel_fixture::FcsFile raw;
    for (std::size_t c = 0; c < s.names.size(); ++c) raw.channels.emplace_back(s.names[c], 32, s.ranges[c], s.markers[c]);
    raw.events = s.events;
    raw.extra = {{"$CYT", "FACSCanto II"}, {"$SPILLOVER", cy::format_spillover(s.spillover)}};
    tool_process::write_file(dir_ / "raw.fcs", raw.bytes());

    // The hand-prepared markers: compensated with the file's matrix, then
    // logicle with the widths a user would pick.
    std::vector<std::vector<float>> prepared;
    const cy::Compensation comp(s.spillover, s.names);
    for (const auto& event : s.events) {
      std::vector<float> row(event.begin(), event.end());
      comp.apply_row(row);
      std::vector<float> markers;
      for (std::size_t k = 0; k < s.marker_count; ++k) {
        markers.push_back(static_cast<float>(cy::logicle(row[s.first_marker + k], kHandLogicle)));
      }
      prepared.push_back(markers);
    }
    std::string csv;
    for (std::size_t k = 0; k < s.marker_count; ++k) csv += s.markers[s.first_marker + k] + ",";
    csv += "Event\n";
    for (std::size_t e = 0; e < kEvents; ++e) {
      for (const float v : prepared[e]) csv += tessel::format_float(v) + ",";
      csv.append("e").append(std::to_string(e)).append("\n");
    }
    tool_process::write_file(dir_ / "hand.csv", csv);

    // Another tool's export of the same events: scatter and Time as read,
    // the markers compensated (named Comp-) and logicle-scaled, the
    // spillover keyword kept.
    tessel_fixture::FcsFile copy = raw;
    for (std::size_t k = 0; k < s.marker_count; ++k) copy.channels[s.first_marker + k].name = "Comp-" + s.names[s.first_marker + k];
    for (std::size_t e = 0; e < kEvents; ++e) {
      for (std::size_t k = 0; k < s.marker_count; ++k) copy.events[e][s.first_marker + k] = prepared[e][k];
    }
    tool_process::write_file(dir_ / "copy.fcs", copy.bytes());
  }
  static inline tessel_fixture::FlowSample sample_;

  double accuracy(std::vector<std::string> args, const std::string& out, std::string* printed = nullptr) {
    args.insert(args.end(), {"-o", path(out), "--seed", "7", "-r", "Q"});
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 0) << o.out;
    if (printed) *printed = o.out;
    return knn_accuracy(tool_process::slurp(path(out)), sample_.labels);
  }
};

TEST_F(ToolFlowQuality, DefaultRunOnAFlowFileMatchesTheHandPreparedMarkers) {
  const double hand = accuracy({"-i", path("hand.csv")}, "hand.csv.out");
  std::string printed;
  const double by_default = accuracy({"-i", path("raw.fcs")}, "raw.out", &printed);
  std::string copy_printed;
  const double copy = accuracy({"-i", path("copy.fcs")}, "copy.out", &copy_printed);
  const double before = accuracy({"-i", path("raw.fcs"), "--compensation", "none", "--transform", "linear",
                                  "--exclude-channels", "Time", "--channels",
                                  "FSC-A,FSC-H,SSC-A,FITC-A,PE-A,PerCP-Cy5.5-A,PE-Cy7-A,APC-A,APC-Cy7-A,BV421-A,BV510-A"},
                                 "before.out");
  std::printf("10-NN label accuracy: hand-prepared markers %.4f, default run %.4f, "
              "another tool's copy %.4f, the former defaults %.4f\n",
              hand, by_default, copy, before);
  EXPECT_GT(hand, 0.9);
  EXPECT_GE(by_default, hand - 0.01);
  EXPECT_GE(copy, hand - 0.01);
  EXPECT_LT(before, hand - 0.01) << "the former defaults already reach the mark: the sample does not tell them apart";

  EXPECT_THAT(printed, HasSubstr("Channels left out: FSC-A (scatter), FSC-H (scatter), SSC-A (scatter), Time (time)\n"));
  EXPECT_THAT(printed, HasSubstr("Compensation: $SPILLOVER, 8 channels"));
  EXPECT_THAT(printed, HasSubstr("Scale of PE-A (CD4): logicle T=262144.0 W="));
  EXPECT_THAT(copy_printed, HasSubstr("Not compensating again"));
  EXPECT_THAT(copy_printed, HasSubstr("Not rescaling: channels Comp-FITC-A"));
  EXPECT_THAT(copy_printed, HasSubstr("Scale of Comp-PE-A (CD4): linear\n"));
}

}  // namespace

namespace {

// The "Scale of ..." lines a run printed.
std::string scale_lines(const std::string& printed) {
  std::string out;
  std::size_t at = 0;
  while ((at = printed.find("Scale of ", at)) != std::string::npos) {
    const std::size_t end = printed.find('\n', at);
    out += printed.substr(at, end - at + 1);
    at = end;
  }
  return out;
}

TEST_F(ToolFlowQuality, SavedMapKeepsItsPreparationAndRefusesContradictingOptions) {
  const Outcome fit = run({"-i", path("raw.fcs"), "-o", path("fit.csv"), "--seed", "3", "--save-model", path("flow.model")});
  ASSERT_EQ(fit.status, 0) << fit.out;
  // Another file of the panel (other events, no spillover keyword of its
  // own): placed with the fit's matrix and the fit's widths, not its own.
  const auto other_sample = tessel_fixture::make_flow_sample(500, 99);
  tessel_fixture::FcsFile other;
  for (std::size_t c = 0; c < other_sample.names.size(); ++c) {
    other.channels.emplace_back(other_sample.names[c], 32, other_sample.ranges[c], other_sample.markers[c]);
  }
  other.events = other_sample.events;
  tool_process::write_file(dir_ / "other.fcs", other.bytes());
  const Outcome placed = run({"-i", path("other.fcs"), "-o", path("placed.csv"), "--model", path("flow.model")});
  ASSERT_EQ(placed.status, 0) << placed.out;
  EXPECT_EQ(scale_lines(placed.out), scale_lines(fit.out));
  EXPECT_NE(scale_lines(fit.out).find("(estimated)"), std::string::npos);
  EXPECT_THAT(placed.out, HasSubstr("Compensation: $SPILLOVER, 8 channels"));

  // The fitted file itself placed on its map: the same prepared rows, so
  // every event lands where the fit put it (the placement starts from the
  // event's own fitted neighbours).
  const Outcome self = run({"-i", path("raw.fcs"), "-o", path("self.csv"), "--model", path("flow.model")});
  ASSERT_EQ(self.status, 0) << self.out;
  EXPECT_GT(knn_accuracy(tool_process::slurp(path("self.csv")), sample_.labels), 0.98);

  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--compensation", "none"}, "--compensation none, but the map was fitted on data compensated with $SPILLOVER"},
      {{"--transform", "arcsinh"}, "--transform arcsinh, but channel FITC-A was fitted on the logicle scale"},
      {{"--arcsinh", "5"}, "--arcsinh 5.0, but channel FITC-A was fitted on the logicle scale"},
      {{"--logicle", "CD4:W=1.5"}, "--logicle CD4:... differs from the map's scale of PE-A"},
      {{"--exclude-channels", "cd3"}, "--exclude-channels leaves out FITC-A"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-i", path("other.fcs"), "-o", path("never.csv"), "--model", path("flow.model")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 1) << c.message;
    EXPECT_THAT(o.out, HasSubstr("options contradict the preparation stored with the map: " + c.message)) << o.out;
    EXPECT_FALSE(std::filesystem::exists(path("never.csv")));
  }
}

TEST_F(ToolFlowQuality, CompensationFromACsvFileAndItsRefusals) {
  const auto& s = sample_;
  std::string matrix;
  for (std::size_t i = 0; i < s.marker_count; ++i) matrix.append(i ? "," : "").append(s.spillover.channels[i]);
  matrix += "\n";
  for (std::size_t i = 0; i < s.marker_count; ++i) {
    for (std::size_t j = 0; j < s.marker_count; ++j) {
      matrix.append(j ? "," : "").append(tessel::format_double(s.spillover.values[i * s.marker_count + j]));
    }
    matrix += "\n";
  }
  tool_process::write_file(dir_ / "spill.csv", matrix);
  // The same matrix from a file gives the same layout as the file's keyword.
  const Outcome keyword = run({"-i", path("raw.fcs"), "-o", path("k.csv"), "--seed", "4"});
  const Outcome file = run({"-i", path("raw.fcs"), "-o", path("f.csv"), "--seed", "4", "--compensation", path("spill.csv")});
  ASSERT_EQ(file.status, 0) << file.out;
  EXPECT_THAT(file.out, HasSubstr("Compensation: " + path("spill.csv") + ", 8 channels"));
  EXPECT_EQ(tool_process::slurp(path("f.csv")), tool_process::slurp(path("k.csv")));

  tool_process::write_file(dir_ / "bad.csv", "FITC-A,BV999-A\n1,0.1\n0,1\n");
  const Outcome bad = run({"-i", path("raw.fcs"), "-o", path("never.csv"), "--compensation", path("bad.csv")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.out, HasSubstr("spillover matrix names channel \"BV999-A\", which the data lacks"));
  const Outcome option = run({"-i", path("raw.fcs"), "-o", path("never.csv"), "--cofactors", "CD3"});
  EXPECT_EQ(option.status, 2);
  EXPECT_THAT(option.err, HasSubstr("--cofactors entry \"CD3\" should read CHANNEL=COFACTOR"));
}

}  // namespace

namespace {

TEST_F(ToolFlowQuality, LayoutChannelsTheToolWroteAreLeftOutOfALaterRun) {
  const Outcome first = run({"-i", path("raw.fcs"), "-o", path("with_layout.fcs"), "--seed", "1", "-r", "A"});
  ASSERT_EQ(first.status, 0) << first.out;
  const Outcome second = run({"-i", path("with_layout.fcs"), "-o", path("again.fcs"), "--seed", "1", "-r", "B"});
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_THAT(second.out, HasSubstr("Time (time), Tessel_1_A (layout written by Tessel), "
                                    "Tessel_2_A (layout written by Tessel)\n"));
  // A third run sees both earlier layouts marked, and the marks of channels
  // that no longer exist are not carried over.
  const Outcome third = run({"-i", path("again.fcs"), "-o", path("third.csv"), "--seed", "1"});
  ASSERT_EQ(third.status, 0) << third.out;
  EXPECT_THAT(third.out, HasSubstr("Tessel_2_B (layout written by Tessel)\n"));
  EXPECT_THAT(third.out, HasSubstr("Channels used: FITC-A (CD3), PE-A (CD4)"));
}

}  // namespace
