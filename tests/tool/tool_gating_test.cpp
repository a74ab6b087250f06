// Tessel_Script with gate files: --gate keeps exactly the events inside a gate
// before the run, --gates with --gate-table counts every gate over all the
// events read, the membership columns agree with the counts, gates on the
// layout's own channels work both on a fresh layout and on a written FCS
// file, and what cannot be gated is refused before any output is written.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tessel/number_text.hpp>

#include "fcs_fixture.hpp"
#include <tessel/fcs.hpp>
#include "tool_process.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tool_process::Outcome;
using tool_process::slurp;
using tool_process::table_rows;
using tool_process::write_file;

std::string doc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<gating:Gating-ML xmlns:gating=\"http://www.isac-net.org/std/Gating-ML/v2.0/gating\"\n"
         " xmlns:data-type=\"http://www.isac-net.org/std/Gating-ML/v2.0/datatypes\">\n" +
         body + "\n</gating:Gating-ML>\n";
}

std::string dim(const std::string& name, const std::string& attributes) {
  return "<gating:dimension " + attributes + "><data-type:fcs-dimension data-type:name=\"" + name +
         "\"/></gating:dimension>";
}

std::string rectangle(const std::string& id, const std::string& dims, const std::string& parent = "") {
  return "<gating:RectangleGate gating:id=\"" + id + "\"" +
         (parent.empty() ? std::string() : " gating:parent_id=\"" + parent + "\"") + ">" + dims +
         "</gating:RectangleGate>";
}

std::string quadrant(const std::string& id, double a, double b) {
  return "<gating:Quadrant gating:id=\"" + id + "\"><gating:position gating:divider_ref=\"da\" gating:location=\"" +
         std::to_string(a) + "\"/><gating:position gating:divider_ref=\"db\" gating:location=\"" + std::to_string(b) +
         "\"/></gating:Quadrant>";
}

// 200 events: A = i mod 10, B = i div 20 (both 0 ... 9).
constexpr int events = 200;
int a_of(int i) { return i % 10; }
int b_of(int i) { return i / 20; }
std::string cell_id(int i) {
  std::string id = std::to_string(i);
  id.insert(id.begin(), 'c');
  return id;
}

// Gates over A and B with known counts: lowA 100, its child lowA_lowB 30,
// four quadrants of 50, and the Boolean complement of lowA, 100.
const std::string ab_gates = doc(
    rectangle("lowA", dim("A", "gating:max=\"5\"")) + rectangle("lowA_lowB", dim("B", "gating:max=\"3\""), "lowA") +
    "<gating:QuadrantGate gating:id=\"Q\"><gating:divider gating:id=\"da\"><data-type:fcs-dimension "
    "data-type:name=\"A\"/><gating:value>5</gating:value></gating:divider><gating:divider gating:id=\"db\">"
    "<data-type:fcs-dimension data-type:name=\"B\"/><gating:value>5</gating:value></gating:divider>" +
    quadrant("q_lo_lo", 0, 0) + quadrant("q_hi_lo", 9, 0) + quadrant("q_lo_hi", 0, 9) + quadrant("q_hi_hi", 9, 9) +
    "</gating:QuadrantGate><gating:BooleanGate gating:id=\"notLow\"><gating:not><gating:gateReference "
    "gating:ref=\"lowA\"/></gating:not></gating:BooleanGate>");

const std::string ab_table =
    "gate,parent,events,share_of_parent,share_of_file\r\n"
    "lowA,,100,0.5,0.5\r\n"
    "lowA_lowB,lowA,30,0.3,0.15\r\n"
    "q_lo_lo,,50,0.25,0.25\r\n"
    "q_hi_lo,,50,0.25,0.25\r\n"
    "q_lo_hi,,50,0.25,0.25\r\n"
    "q_hi_hi,,50,0.25,0.25\r\n"
    "notLow,,100,0.5,0.5\r\n";

class ToolGating : public tool_process::ScratchSuite<ToolGating> {
 protected:
  static void SetUpTestSuite() {
    make_folder("tessel_gating_");
    std::string cells = "Cell,A,B\n", plain = "A,B,Event\n";
    for (int i = 0; i < events; ++i) {
      // A little spread so that the layout has no ties.
      const std::string a = tessel::format_double(a_of(i) + 0.001 * (i % 7));
      const std::string b = tessel::format_double(b_of(i) + 0.001 * (i % 5));
      cells.append(cell_id(i)).append(",").append(a).append(",").append(b).append("\n");
      plain += a + "," + b + ",e" + std::to_string(i) + "\n";
    }
    write_file(dir_ / "cells.csv", cells);
    write_file(dir_ / "events.csv", plain);
    write_file(dir_ / "ab.xml", ab_gates);
    write_file(dir_ / "one.xml", doc(rectangle("only", dim("A", "gating:min=\"8\""))));
  }

  // Column `name` of a written CSV table.
  static std::vector<std::string> column(const std::string& table, const std::string& name) {
    const auto rows = table_rows(table);
    const auto at = std::find(rows.at(0).begin(), rows.at(0).end(), name);
    EXPECT_NE(at, rows[0].end()) << name;
    std::vector<std::string> values;
    if (at == rows[0].end()) return values;
    const std::size_t k = static_cast<std::size_t>(at - rows[0].begin());
    for (std::size_t r = 1; r < rows.size(); ++r) values.push_back(rows[r].at(k));
    return values;
  }
};

TEST_F(ToolGating, GateKeepsExactlyTheEventsInsideAndTheTableCountsAllEvents) {
  const Outcome o = run({"--isOmnyra", "-i", path("cells.csv"), "-o", path("kept.csv"), "--seed", "3", "-r", "R",
                         "--gate", path("ab.xml") + ":lowA_lowB", "--gates", path("ab.xml"), "--gate-table",
                         path("counts.csv")});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("Gate 'lowA_lowB' keeps 30 of 200 events\n"));
  // The counts are those of all 200 events, not of the 30 kept.
  EXPECT_EQ(slurp(path("counts.csv")), ab_table);
  const std::string kept = slurp(path("kept.csv"));
  std::vector<std::string> expected;
  for (int i = 0; i < events; ++i) {
    if (a_of(i) < 5 && b_of(i) < 3) expected.push_back(cell_id(i));
  }
  EXPECT_EQ(column(kept, "CellId"), expected);
  // One membership column per gate: every kept event is in lowA and q_lo_lo,
  // none in the others.
  EXPECT_EQ(table_rows(kept).at(0),
            (std::vector<std::string>{"CellId", "Tessel_1_R", "Tessel_2_R", "gate:lowA", "gate:lowA_lowB",
                                      "gate:q_lo_lo", "gate:q_hi_lo", "gate:q_lo_hi", "gate:q_hi_hi", "gate:notLow"}));
  for (const char* in : {"gate:lowA", "gate:lowA_lowB", "gate:q_lo_lo"}) {
    EXPECT_EQ(column(kept, in), std::vector<std::string>(30, "1.0")) << in;
  }
  for (const char* out : {"gate:q_hi_lo", "gate:q_lo_hi", "gate:q_hi_hi", "gate:notLow"}) {
    EXPECT_EQ(column(kept, out), std::vector<std::string>(30, "0.0")) << out;
  }
}

TEST_F(ToolGating, AFileOfOneGateNeedsNoIdAndASampleIsDrawnFromTheKeptEvents) {
  const Outcome o = run({"-i", path("events.csv"), "-o", path("sample.csv"), "--sample", "5", "--seed", "1", "--gate",
                         path("one.xml")});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("Gate 'only' keeps 40 of 200 events\n"));
  for (const std::string& a : column(slurp(path("sample.csv")), "A")) EXPECT_GE(std::stod(a), 8.0) << a;
}

TEST_F(ToolGating, GatesOnTheLayoutAgreeWithTheLayoutWrittenAndWithAGateOnItsFcsFile) {
  // A seeded layout, then a gate on its first column at the median.
  ASSERT_EQ(run({"-i", path("events.csv"), "-o", path("map.fcs"), "--seed", "4", "-r", "R"}).status, 0);
  const tessel::FcsData map = tessel::read_fcs(path("map.fcs"));
  const auto channel = std::find(map.names.begin(), map.names.end(), "Tessel_1_R") - map.names.begin();
  ASSERT_LT(static_cast<std::size_t>(channel), map.names.size());
  std::vector<double> x;
  for (std::size_t r = 0; r < map.events; ++r) x.push_back(map.value(r, static_cast<std::size_t>(channel)));
  std::vector<double> sorted = x;
  std::sort(sorted.begin(), sorted.end());
  const double cut = sorted[events / 2];
  const std::size_t inside = static_cast<std::size_t>(std::count_if(x.begin(), x.end(), [&](double v) { return v >= cut; }));
  write_file(dir_ / "map_gate.xml", doc(rectangle("right", dim("Tessel_1_R", "gating:min=\"" + tessel::format_double(cut) + "\""))));

  // On the written FCS file, the layout is a channel like any other.
  const Outcome g = run({"-i", path("map.fcs"), "-o", path("right.fcs"), "--seed", "4", "-r", "S", "--gate",
                         path("map_gate.xml"), "--channels", "A,B"});
  ASSERT_EQ(g.status, 0) << g.out << g.err;
  const tessel::FcsData right = tessel::read_fcs(path("right.fcs"));
  ASSERT_EQ(right.events, inside);
  for (std::size_t r = 0; r < right.events; ++r) EXPECT_GE(right.value(r, static_cast<std::size_t>(channel)), cut);

  // In the same seeded run, the gate reads the layout being written.
  const Outcome f = run({"-i", path("events.csv"), "-o", path("map.csv"), "--seed", "4", "-r", "R", "--gates",
                         path("map_gate.xml"), "--gate-table", path("map_counts.csv")});
  ASSERT_EQ(f.status, 0) << f.out << f.err;
  EXPECT_EQ(slurp(path("map_counts.csv")),
            "gate,parent,events,share_of_parent,share_of_file\r\nright,," + std::to_string(inside) + "," +
                tessel::format_double(inside / 200.0) + "," + tessel::format_double(inside / 200.0) + "\r\n");
  const auto member = column(slurp(path("map.csv")), "gate:right");
  EXPECT_EQ(static_cast<std::size_t>(std::count(member.begin(), member.end(), "1.0")), inside);
}

TEST_F(ToolGating, FcsCompensationUsesTheFilesOwnSpillover) {
  // A spills half its signal into B. True B is 0 or 10; measured B adds A / 2.
  // Single- and double-precision files alike.
  write_file(dir_ / "spill.xml", doc(rectangle("comp", dim("B", "gating:compensation-ref=\"FCS\" gating:min=\"5\"")) +
                                     rectangle("raw", dim("B", "gating:compensation-ref=\"uncompensated\" gating:min=\"5\""))));
  for (const char* datatype : {"F", "D"}) {
    tessel_fixture::FcsFile f;
    f.datatype = datatype;
    f.channels = {{"A", datatype[0] == 'D' ? 64u : 32u, "1024"}, {"B", datatype[0] == 'D' ? 64u : 32u, "1024"}};
    for (int i = 0; i < 40; ++i) {
      const double a = 4.0 * (i % 10), b = i < 10 ? 10 : 0;
      f.events.push_back({a, b + 0.5 * a});
    }
    f.extra = {{"$SPILLOVER", "2,A,B,1,0.5,0,1"}};
    write_file(dir_ / "spill.fcs", f.bytes());
    const Outcome o = run({"-i", path("spill.fcs"), "-o", path("spill_out.fcs"), "--seed", "1", "--gates",
                           path("spill.xml"), "--gate-table", path("spill_counts.csv")});
    ASSERT_EQ(o.status, 0) << datatype << o.out << o.err;
    // raw: the 10 true positives plus those with A / 2 >= 5 (A >= 12: 7 of each 10) among the other 30.
    EXPECT_EQ(slurp(path("spill_counts.csv")),
              "gate,parent,events,share_of_parent,share_of_file\r\ncomp,,10,0.25,0.25\r\nraw,,31,0.775,0.775\r\n")
        << datatype;
    const tessel::FcsData out = tessel::read_fcs(path("spill_out.fcs"));
    EXPECT_EQ(out.names.back(), "gate:raw") << datatype;
  }
}

TEST_F(ToolGating, WhatCannotBeGatedIsRefusedAndNoOutputIsWritten) {
  write_file(dir_ / "broken.xml", doc(rectangle("R", dim("A", "gating:min=\"x\""))));
  write_file(dir_ / "cd4.xml", doc(rectangle("R", dim("CD4", "gating:min=\"0\""))));
  write_file(dir_ / "layout.xml", doc(rectangle("L", dim("Tessel_1_R", "gating:min=\"0\""))));
  write_file(dir_ / "empty.xml", doc(rectangle("none", dim("A", "gating:min=\"100\""))));
  const std::string in = path("events.csv"), out = path("refused.csv");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"several gates, no id", {"--gate", path("ab.xml")}, 1,
       "holds 7 gates; say which one to keep with --gate " + path("ab.xml") + ":ID, ID one of 'lowA', 'lowA_lowB'"},
      {"unknown id", {"--gate", path("ab.xml") + ":Q"}, 1, "has no gate 'Q'; its gates are 'lowA'"},
      {"bad number", {"--gate", path("broken.xml")}, 1, path("broken.xml") + ", line 4: gating:dimension 'R': min 'x' is not a finite number"},
      {"missing file", {"--gate", path("absent.xml")}, 1, "cannot open the gate file '" + path("absent.xml") + "'"},
      {"missing channel", {"--gates", path("cd4.xml")}, 1, "read the channel 'CD4', which the event table does not have (its channels: 'A', 'B')"},
      {"gate on a layout not made yet", {"--gate", path("layout.xml")}, 1, "reads the channel 'Tessel_1_R', which the event table does not have"},
      {"layout gates with --gate", {"--gate", path("one.xml"), "--gates", path("layout.xml")}, 1,
       "read the layout's channel 'Tessel_1_R', which exists only for the events --gate keeps"},
      {"nothing inside", {"--gate", path("empty.xml")}, 1, "no event of the event table is inside gate 'none'"},
      {"table without --gates", {"--gate-table", path("t.csv")}, 2, "--gate-table writes the counts of the gates of --gates"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-i", in, "-o", out, "-r", "R"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = run(args);
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_THAT(o.out + o.err, HasSubstr(c.message)) << c.name;
    EXPECT_FALSE(fs::exists(out)) << c.name;
  }
  // A run that fails after the gates were counted (two events are too few to
  // embed) leaves the gate table it would have replaced as it was.
  write_file(dir_ / "corner.xml", doc(rectangle("corner", dim("A", "gating:min=\"9\"") + dim("B", "gating:min=\"9\""))));
  write_file(dir_ / "old_counts.csv", "earlier table\n");
  const Outcome o = run({"-i", in, "-o", out, "--gate", path("corner.xml"), "--gates", path("ab.xml"), "--gate-table",
                         path("old_counts.csv")});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.out, HasSubstr("Gate 'corner' keeps 2 of 200 events"));
  EXPECT_EQ(slurp(path("old_counts.csv")), "earlier table\n");
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
