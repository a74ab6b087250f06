// Gate files: each gate kind's rule at its boundaries, transformations and
// compensations wired to the right parameters and channels, parents and
// Boolean combinations, and the refusals of files that cannot be used.
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tessel/cytometry.hpp>
#include <tessel/gating.hpp>
#include <tessel/threads.hpp>

namespace {

using tessel::gating::Events;
using tessel::gating::GateFile;
using ::testing::HasSubstr;

const double nan = std::numeric_limits<double>::quiet_NaN();

// A Gating-ML document around `body`.
std::string doc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<gating:Gating-ML xmlns:gating=\"http://www.isac-net.org/std/Gating-ML/v2.0/gating\"\n"
         " xmlns:transforms=\"http://www.isac-net.org/std/Gating-ML/v2.0/transformations\"\n"
         " xmlns:data-type=\"http://www.isac-net.org/std/Gating-ML/v2.0/datatypes\">\n" +
         body + "\n</gating:Gating-ML>\n";
}

// A gating:dimension on channel `name`, with more attributes if given.
std::string dim(const std::string& name, const std::string& attributes = "") {
  return "<gating:dimension " + attributes + "><data-type:fcs-dimension data-type:name=\"" + name +
         "\"/></gating:dimension>";
}

std::string vertex(double x, double y) {
  return "<gating:vertex><gating:coordinate data-type:value=\"" + std::to_string(x) +
         "\"/><gating:coordinate data-type:value=\"" + std::to_string(y) + "\"/></gating:vertex>";
}

std::string polygon(const std::string& id, const std::vector<std::pair<double, double>>& points,
                    const std::string& x = "A", const std::string& y = "B") {
  std::string text = "<gating:PolygonGate gating:id=\"" + id + "\">" + dim(x) + dim(y);
  for (auto [px, py] : points) text += vertex(px, py);
  return text + "</gating:PolygonGate>";
}

std::string rectangle(const std::string& id, const std::string& dims, const std::string& parent = "") {
  return "<gating:RectangleGate gating:id=\"" + id + "\"" +
         (parent.empty() ? std::string() : " gating:parent_id=\"" + parent + "\"") + ">" + dims +
         "</gating:RectangleGate>";
}

// Events on named columns, from rows of doubles.
struct Table {
  std::vector<std::string> names;
  std::vector<float> values;
  std::size_t rows = 0;
  const tessel::cytometry::Spillover* spillover = nullptr;

  Table(std::vector<std::string> n, const std::vector<std::vector<double>>& r) : names(std::move(n)) {
    for (const auto& row : r) {
      for (double v : row) values.push_back(static_cast<float>(v));
      ++rows;
    }
  }
  Events events() const {
    Events e;
    e.values = values;
    e.rows = rows;
    e.names = names;
    e.spillover = spillover;
    return e;
  }
};

// Membership of every event in gate `id`, as 0/1.
std::vector<int> inside(const GateFile& file, const std::string& id, const Table& table) {
  const auto m = file.evaluate(table.events());
  const auto& in = m.inside.at(*file.find(id));
  return std::vector<int>(in.begin(), in.end());
}

TEST(RectangleGate, EndsAreHalfOpenEitherMayBeMissingAndNotANumberIsOutside) {
  struct Case {
    const char* bounds;
    std::vector<int> expected;  // for A = 1, 2, 3, 4, nan
  };
  const Case cases[] = {
      {"gating:min=\"2\" gating:max=\"4\"", {0, 1, 1, 0, 0}},
      {"gating:min=\"2\"", {0, 1, 1, 1, 0}},
      {"gating:max=\"2\"", {1, 0, 0, 0, 0}},
      {"gating:min=\"3\" gating:max=\"3\"", {0, 0, 0, 0, 0}},
  };
  const Table t({"A"}, {{1}, {2}, {3}, {4}, {nan}});
  for (const Case& c : cases) {
    const GateFile f = GateFile::parse(doc(rectangle("R", dim("A", c.bounds))));
    EXPECT_EQ(inside(f, "R", t), c.expected) << c.bounds;
  }
  // Several dimensions: inside all of them.
  const GateFile two = GateFile::parse(
      doc(rectangle("R", dim("A", "gating:min=\"2\"") + dim("B", "gating:max=\"0\""))));
  EXPECT_EQ(inside(two, "R", Table({"A", "B"}, {{2, -1}, {2, 0}, {1, -1}})), (std::vector<int>{1, 0, 0}));
}

TEST(PolygonGate, EdgesAndVerticesFollowTheRectangleRule) {
  // A square polygon decides every point on its edges and corners as the
  // rectangle gate of the same bounds does: left and lower edges inside,
  // right and upper ones outside.
  const GateFile f = GateFile::parse(doc(polygon("P", {{0, 0}, {4, 0}, {4, 4}, {0, 4}}) +
                                         rectangle("R", dim("A", "gating:min=\"0\" gating:max=\"4\"") +
                                                            dim("B", "gating:min=\"0\" gating:max=\"4\""))));
  std::vector<std::vector<double>> grid;
  for (double x = -1; x <= 5; x += 0.5) {
    for (double y = -1; y <= 5; y += 0.5) grid.push_back({x, y});
  }
  const Table t({"A", "B"}, grid);
  const std::vector<int> p = inside(f, "P", t), r = inside(f, "R", t);
  EXPECT_EQ(p, r);
  const Table corners({"A", "B"}, {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 2}, {4, 2}, {2, 0}, {2, 4}, {2, 2}});
  EXPECT_EQ(inside(f, "P", corners), (std::vector<int>{1, 0, 0, 0, 1, 0, 1, 0, 1}));
}

TEST(PolygonGate, ConcaveAndSelfCrossingShapesUseTheCrossingRule) {
  // An L: the notch at the upper right is outside.
  const GateFile l = GateFile::parse(doc(polygon("L", {{0, 0}, {4, 0}, {4, 2}, {2, 2}, {2, 4}, {0, 4}})));
  EXPECT_EQ(inside(l, "L", Table({"A", "B"}, {{1, 1}, {3, 1}, {1, 3}, {3, 3}, {nan, 1}})),
            (std::vector<int>{1, 1, 1, 0, 0}));
  // A bow tie: both lobes inside, outside above and below the crossing.
  const GateFile bow = GateFile::parse(doc(polygon("X", {{0, 0}, {4, 4}, {4, 0}, {0, 4}})));
  EXPECT_EQ(inside(bow, "X", Table({"A", "B"}, {{0.5, 2}, {3.5, 2}, {2, 3.5}, {2, 0.5}})),
            (std::vector<int>{1, 1, 0, 0}));
}

TEST(EllipsoidGate, InsideUpToTheDistanceInTheCovarianceMetric) {
  // Variance 4 along A and 1 along B, distance square 1: an ellipse of half
  // axes 2 and 1 around (1, 1); its boundary counts as inside.
  const GateFile f = GateFile::parse(doc(
      "<gating:EllipsoidGate gating:id=\"E\">" + dim("A") + dim("B") +
      "<gating:mean><gating:coordinate data-type:value=\"1\"/><gating:coordinate data-type:value=\"1\"/></gating:mean>"
      "<gating:covarianceMatrix>"
      "<gating:row><gating:entry data-type:value=\"4\"/><gating:entry data-type:value=\"0\"/></gating:row>"
      "<gating:row><gating:entry data-type:value=\"0\"/><gating:entry data-type:value=\"1\"/></gating:row>"
      "</gating:covarianceMatrix><gating:distanceSquare data-type:value=\"1\"/></gating:EllipsoidGate>"));
  EXPECT_EQ(inside(f, "E", Table({"A", "B"}, {{3, 1}, {1, 2}, {1, 2.01}, {3.01, 1}, {2.9, 1.5}, {nan, 1}})),
            (std::vector<int>{1, 1, 0, 0, 0, 0}));
}

TEST(QuadrantGate, EachQuadrantIsAGateAndEveryNumberFallsInExactlyOne) {
  std::string body =
      "<gating:QuadrantGate gating:id=\"Q\">"
      "<gating:divider gating:id=\"a\"><data-type:fcs-dimension data-type:name=\"A\"/><gating:value>5</gating:value>"
      "</gating:divider>"
      "<gating:divider gating:id=\"b\"><data-type:fcs-dimension data-type:name=\"B\"/>"
      "<gating:value>7</gating:value><gating:value>3</gating:value></gating:divider>";
  // Three intervals on B (below 3, 3 to 7, from 7), two on A: six quadrants.
  const char* ids[] = {"lo_lo", "lo_mid", "lo_hi", "hi_lo", "hi_mid", "hi_hi"};
  const double a_at[] = {0, 0, 0, 6, 6, 6}, b_at[] = {0, 3, 9, 0, 5, 7};
  for (int q = 0; q < 6; ++q) {
    body += std::string("<gating:Quadrant gating:id=\"") + ids[q] + "\">" +
            "<gating:position gating:divider_ref=\"a\" gating:location=\"" + std::to_string(a_at[q]) + "\"/>" +
            "<gating:position gating:divider_ref=\"b\" gating:location=\"" + std::to_string(b_at[q]) + "\"/>" +
            "</gating:Quadrant>";
  }
  const GateFile f = GateFile::parse(doc(body + "</gating:QuadrantGate>"));
  ASSERT_EQ(f.gates().size(), 6u);
  EXPECT_EQ(f.gates()[0].kind, "Quadrant");
  EXPECT_FALSE(f.find("Q"));
  // Events on the divider values go to the upper side.
  const Table t({"A", "B"}, {{4.9, 2.9}, {4.9, 3}, {5, 6.9}, {5, 7}, {-100, 100}, {nan, 5}, {5, nan}});
  const auto m = f.evaluate(t.events());
  const std::vector<std::vector<int>> want = {
      // (4.9,2.9) (4.9,3) (5,6.9) (5,7) (-100,100) (nan,5) (5,nan)
      {1, 0, 0, 0, 0, 0, 0},  // lo_lo
      {0, 1, 0, 0, 0, 0, 0},  // lo_mid
      {0, 0, 0, 0, 1, 0, 0},  // lo_hi
      {0, 0, 0, 0, 0, 0, 0},  // hi_lo
      {0, 0, 1, 0, 0, 0, 0},  // hi_mid
      {0, 0, 0, 1, 0, 0, 0},  // hi_hi
  };
  for (int q = 0; q < 6; ++q) {
    EXPECT_EQ(std::vector<int>(m.inside[q].begin(), m.inside[q].end()), want[q]) << ids[q];
  }
}

TEST(BooleanGate, AndOrNotComplementAndParents) {
  // Two ranges on A: low [0, 4), mid [2, 6); the child of low is [1, 10) on B.
  const std::string ranges = rectangle("low", dim("A", "gating:min=\"0\" gating:max=\"4\"")) +
                             rectangle("mid", dim("A", "gating:min=\"2\" gating:max=\"6\"")) +
                             rectangle("lowB", dim("B", "gating:min=\"1\" gating:max=\"10\""), "low");
  const auto gate = [](const std::string& id, const std::string& op, const std::string& refs,
                       const std::string& parent = "") {
    return "<gating:BooleanGate gating:id=\"" + id + "\"" +
           (parent.empty() ? std::string() : " gating:parent_id=\"" + parent + "\"") + "><gating:" + op + ">" + refs +
           "</gating:" + op + "></gating:BooleanGate>";
  };
  const auto ref = [](const std::string& id, bool complement = false) {
    return "<gating:gateReference gating:ref=\"" + id + "\"" +
           (complement ? " gating:use-as-complement=\"true\"" : "") + "/>";
  };
  const GateFile f = GateFile::parse(doc(
      ranges + gate("both", "and", ref("low") + ref("mid")) + gate("either", "or", ref("low") + ref("mid")) +
      gate("neither", "not", ref("either")) + gate("low_only", "and", ref("low") + ref("mid", true)) +
      gate("child_ref", "or", ref("lowB") + ref("lowB")) + gate("in_mid", "not", ref("low"), "mid")));
  // A = 1, 3, 5, 7 (B = 5 for all but the last row, which is the first row with B = 0)
  const Table t({"A", "B"}, {{1, 5}, {3, 5}, {5, 5}, {7, 5}, {1, 0}});
  const struct {
    const char* id;
    std::vector<int> expected;
  } cases[] = {
      {"lowB", {1, 1, 0, 0, 0}},       // inside its parent and its own range
      {"both", {0, 1, 0, 0, 0}},
      {"either", {1, 1, 1, 0, 1}},
      {"neither", {0, 0, 0, 1, 0}},
      {"low_only", {1, 0, 0, 0, 1}},
      {"child_ref", {1, 1, 0, 0, 0}},  // a reference means the whole population, parents included
      {"in_mid", {0, 0, 1, 0, 0}},     // not low, within its parent mid
  };
  for (const auto& c : cases) EXPECT_EQ(inside(f, c.id, t), c.expected) << c.id;
}

TEST(Transformations, GateCoordinatesAreOnTheNamedScaleWithItsParameters) {
  // Each scale maps a known value to a known position; a narrow range around
  // that position takes that event and not its neighbours. Parameters are
  // chosen so that a swapped or misnamed one moves the position.
  struct Case {
    const char* function;  // the transforms: element
    double x;
    double position;
  };
  const Case cases[] = {
      {"<transforms:flin transforms:T=\"10\" transforms:A=\"2\"/>", 4, (4 + 2) / (10.0 + 2)},
      {"<transforms:flog transforms:T=\"10000\" transforms:M=\"4\"/>", 100, 0.5},
      {"<transforms:fasinh transforms:T=\"1000\" transforms:M=\"4\" transforms:A=\"1\"/>", 0, 1.0 / 5},
      {"<transforms:logicle transforms:T=\"10000\" transforms:W=\"0.5\" transforms:M=\"4.5\" transforms:A=\"1\"/>", 0,
       1.5 / 5.5},
      {"<transforms:logicle transforms:T=\"10000\" transforms:W=\"0.5\" transforms:M=\"4.5\" transforms:A=\"1\"/>",
       10000, 1.0},
      {"<transforms:hyperlog transforms:T=\"10000\" transforms:W=\"1\" transforms:M=\"4.5\" transforms:A=\"0.5\"/>",
       0, 1.5 / 5},
      {"<transforms:hyperlog transforms:T=\"10000\" transforms:W=\"1\" transforms:M=\"4.5\" transforms:A=\"0.5\"/>",
       10000, 1.0},
  };
  for (const Case& c : cases) {
    const std::string lo = std::to_string(c.position - 1e-6), hi = std::to_string(c.position + 1e-6);
    const GateFile f = GateFile::parse(doc(
        std::string("<transforms:transformation transforms:id=\"T1\">") + c.function + "</transforms:transformation>" +
        rectangle("R", dim("A", "gating:transformation-ref=\"T1\" gating:min=\"" + lo + "\" gating:max=\"" + hi + "\""))));
    const double step = std::max(1.0, std::abs(c.x)) * 1e-2;
    EXPECT_EQ(inside(f, "R", Table({"A"}, {{c.x - step}, {c.x}, {c.x + step}})), (std::vector<int>{0, 1, 0}))
        << c.function;
  }
}

TEST(Transformations, RatioOfTwoChannelsAsANewDimensionThenScaled) {
  // fratio A (x1 - B) / (x2 - C) = 2 (5 - 1) / (4 - 0) = 2; then flin(T=8, A=0): 0.25.
  const std::string ratio =
      "<transforms:transformation transforms:id=\"r\"><transforms:fratio transforms:A=\"2\" transforms:B=\"1\" "
      "transforms:C=\"0\"><data-type:fcs-dimension data-type:name=\"X\"/><data-type:fcs-dimension "
      "data-type:name=\"Y\"/></transforms:fratio></transforms:transformation>"
      "<transforms:transformation transforms:id=\"lin\"><transforms:flin transforms:T=\"8\" transforms:A=\"0\"/>"
      "</transforms:transformation>";
  const auto gate = [](const std::string& attributes) {
    return "<gating:RectangleGate gating:id=\"R\"><gating:dimension " + attributes +
           "><data-type:new-dimension data-type:transformation-ref=\"r\"/></gating:dimension></gating:RectangleGate>";
  };
  const Table t({"Y", "X"}, {{4, 5}, {5, 4}, {4, 5.5}});
  EXPECT_EQ(inside(GateFile::parse(doc(ratio + gate("gating:min=\"1.99\" gating:max=\"2.01\""))), "R", t),
            (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(inside(GateFile::parse(doc(ratio + gate("gating:transformation-ref=\"lin\" gating:min=\"0.249\" "
                                                    "gating:max=\"0.251\""))),
                   "R", t),
            (std::vector<int>{1, 0, 0}));
}

// Channel A spills half its signal into B: true (2, 1) is measured (2, 2).
const tessel::cytometry::Spillover half_into_b{{"A", "B"}, {1, 0.5, 0, 1}};

std::string spectrum(const std::string& id, const std::string& names_out, const std::string& values,
                     bool inverted = false) {
  std::string text = "<transforms:spectrumMatrix transforms:id=\"" + id + "\"" +
                     (inverted ? " transforms:matrix-inverted-already=\"true\"" : "") + "><transforms:fluorochromes>";
  std::size_t at = 0;
  std::vector<std::string> names;
  while (at <= names_out.size()) {
    const std::size_t comma = names_out.find(',', at);
    names.push_back(names_out.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  for (const auto& n : names) text += "<data-type:fcs-dimension data-type:name=\"" + n + "\"/>";
  text += "</transforms:fluorochromes><transforms:detectors><data-type:fcs-dimension data-type:name=\"A\"/>"
          "<data-type:fcs-dimension data-type:name=\"B\"/></transforms:detectors>";
  std::vector<std::string> v;
  at = 0;
  while (true) {
    const std::size_t comma = values.find(',', at);
    v.push_back(values.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  for (std::size_t r = 0; r < names.size(); ++r) {
    text += "<transforms:spectrum>";
    for (std::size_t c = 0; c < 2; ++c) text += "<transforms:coefficient transforms:value=\"" + v.at(r * 2 + c) + "\"/>";
    text += "</transforms:spectrum>";
  }
  return text + "</transforms:spectrumMatrix>";
}

TEST(Compensation, EachReferenceCompensatesTheWayItNames) {
  // A range around B = 1 takes the event exactly when B is compensated.
  Table t({"A", "B"}, {{2, 2}});
  t.spillover = &half_into_b;
  const std::string matrices = spectrum("sm", "A,B", "1,0.5,0,1") + spectrum("inv", "A,B", "1,-0.5,0,1", true) +
                               spectrum("named", "FITC,PE", "1,0.5,0,1");
  const struct {
    const char* dimension;
    int expected;
  } cases[] = {
      {"<gating:dimension gating:compensation-ref=\"uncompensated\" gating:min=\"0.99\" gating:max=\"1.01\">"
       "<data-type:fcs-dimension data-type:name=\"B\"/></gating:dimension>", 0},
      {"<gating:dimension gating:min=\"0.99\" gating:max=\"1.01\">"
       "<data-type:fcs-dimension data-type:name=\"B\"/></gating:dimension>", 0},  // absent: uncompensated
      {"<gating:dimension gating:compensation-ref=\"FCS\" gating:min=\"0.99\" gating:max=\"1.01\">"
       "<data-type:fcs-dimension data-type:name=\"B\"/></gating:dimension>", 1},
      {"<gating:dimension gating:compensation-ref=\"sm\" gating:min=\"0.99\" gating:max=\"1.01\">"
       "<data-type:fcs-dimension data-type:name=\"B\"/></gating:dimension>", 1},
      {"<gating:dimension gating:compensation-ref=\"inv\" gating:min=\"0.99\" gating:max=\"1.01\">"
       "<data-type:fcs-dimension data-type:name=\"B\"/></gating:dimension>", 1},
      {"<gating:dimension gating:compensation-ref=\"named\" gating:min=\"0.99\" gating:max=\"1.01\">"
       "<data-type:fcs-dimension data-type:name=\"PE\"/></gating:dimension>", 1},
      // A channel the matrix does not compensate keeps its value.
      {"<gating:dimension gating:compensation-ref=\"FCS\" gating:min=\"1.99\" gating:max=\"2.01\">"
       "<data-type:fcs-dimension data-type:name=\"A\"/></gating:dimension>", 1},
  };
  for (const auto& c : cases) {
    const GateFile f = GateFile::parse(doc(matrices + rectangle("R", c.dimension)));
    EXPECT_EQ(inside(f, "R", t), std::vector<int>{c.expected}) << c.dimension;
  }
  // The channels a compensated gate reads include every detector it needs.
  const GateFile named = GateFile::parse(doc(matrices + rectangle("R", dim("PE", "gating:compensation-ref=\"named\" gating:min=\"0\""))));
  EXPECT_EQ(named.channels(), (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(named.uses_file_spillover());
  // FCS compensation without a spillover matrix in the events' file.
  const GateFile fcs = GateFile::parse(doc(rectangle("R", dim("B", "gating:compensation-ref=\"FCS\" gating:min=\"0\""))));
  EXPECT_TRUE(fcs.uses_file_spillover());
  Table plain({"A", "B"}, {{2, 2}});
  try {
    fcs.evaluate(plain.events());
    ADD_FAILURE() << "evaluated without a spillover matrix";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("no spillover matrix"));
    EXPECT_THAT(e.what(), HasSubstr("'R'"));
  }
}

TEST(Evaluation, ManyEventsGiveWhatEachEventGivesAloneWhateverTheThreads) {
  const GateFile f = GateFile::parse(doc(
      polygon("P", {{-1, -1}, {2, -0.5}, {1.5, 2}, {-0.5, 1}}) +
      "<gating:EllipsoidGate gating:id=\"E\" gating:parent_id=\"P\">" + dim("A") + dim("B") +
      "<gating:mean><gating:coordinate data-type:value=\"0\"/><gating:coordinate data-type:value=\"0\"/></gating:mean>"
      "<gating:covarianceMatrix><gating:row><gating:entry data-type:value=\"1\"/><gating:entry data-type:value=\"0.5\"/>"
      "</gating:row><gating:row><gating:entry data-type:value=\"0.5\"/><gating:entry data-type:value=\"2\"/></gating:row>"
      "</gating:covarianceMatrix><gating:distanceSquare data-type:value=\"1.5\"/></gating:EllipsoidGate>"));
  std::mt19937 rng(7);
  std::normal_distribution<double> normal(0.0, 1.2);
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < 10007; ++i) rows.push_back({normal(rng), normal(rng)});  // several blocks, the last short
  const Table t({"A", "B"}, rows);
  tessel::set_num_threads(1);
  const auto one = f.evaluate(t.events());
  tessel::set_num_threads(4);
  const auto four = f.evaluate(t.events());
  tessel::set_num_threads(0);
  EXPECT_EQ(one.inside, four.inside);
  std::size_t in_e = 0;
  for (std::size_t r = 0; r < rows.size(); r += 997) {
    const Table single({"A", "B"}, {rows[r]});
    const auto alone = f.evaluate(single.events());
    EXPECT_EQ(alone.inside[0][0], one.inside[0][r]) << r;
    EXPECT_EQ(alone.inside[1][0], one.inside[1][r]) << r;
  }
  for (auto v : one.inside[1]) in_e += v;
  EXPECT_GT(in_e, 1000u);  // the fixture does reach inside the child gate
  // Asking for one gate computes it and what it depends on only.
  const std::size_t which[] = {1};
  const auto some = f.evaluate(t.events(), which);
  EXPECT_EQ(some.inside[1], one.inside[1]);
}

TEST(Evaluation, AChannelTheEventsLackIsNamedWithTheGate) {
  const GateFile f = GateFile::parse(doc(rectangle("R", dim("CD4", "gating:min=\"0\""))));
  const Table t({"CD3", "CD8"}, {{1, 1}});
  try {
    f.evaluate(t.events());
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("gate 'R' reads the channel 'CD4'"));
    EXPECT_THAT(e.what(), HasSubstr("'CD3', 'CD8'"));
  }
}

TEST(GateFileReading, NamespacesByTheirUriNotTheirPrefixAndCustomInfoIsFree) {
  // Other prefixes for the same namespaces, a default namespace, custom_info
  // anywhere, comments, and attributes of other namespaces.
  const std::string text =
      "<Gating-ML xmlns=\"http://www.isac-net.org/std/Gating-ML/v2.0/gating\" "
      "xmlns:dt=\"http://www.isac-net.org/std/Gating-ML/v2.0/datatypes\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:schemaLocation=\"x y\">"
      "<dt:custom_info><anything><at all=\"1\"/></anything></dt:custom_info>"
      "<!-- drawn on the map -->"
      "<RectangleGate id=\"R\"><dt:custom_info>free text</dt:custom_info>"
      "<dimension min=\"1\"><dt:fcs-dimension dt:name=\"Tessel_1_run\"/></dimension></RectangleGate>"
      "</Gating-ML>";
  const GateFile f = GateFile::parse(text);
  ASSERT_EQ(f.gates().size(), 1u);
  EXPECT_EQ(f.gates()[0].id, "R");
  EXPECT_EQ(f.channels(), std::vector<std::string>{"Tessel_1_run"});
  EXPECT_EQ(inside(f, "R", Table({"Tessel_1_run"}, {{0.5}, {1}})), (std::vector<int>{0, 1}));
}

TEST(GateFileReading, AnEntityIsNeverFetched) {
  // A document type with an external entity: the declaration is skipped and
  // the reference stays as written, so no file is read.
  const std::string text =
      "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY secret SYSTEM \"file:///etc/hostname\">]>" +
      doc(rectangle("R", dim("&secret;", "gating:min=\"0\""))).substr(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n").size());
  const GateFile f = GateFile::parse(text);
  EXPECT_EQ(f.channels(), std::vector<std::string>{"&secret;"});
}

TEST(GateFileReading, RefusalsNameTheProblemAndWhere) {
  const std::string r = rectangle("R", dim("A", "gating:min=\"0\""));
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"not XML", "<gating:Gating-ML", "not well-formed XML"},
      {"other root", "<Gates/>", "not gating:Gating-ML"},
      {"Gating-ML 1.5 namespace",
       "<gating:Gating-ML xmlns:gating=\"http://www.isac-net.org/std/Gating-ML/v1.5/gating\"/>", "not gating:Gating-ML"},
      {"unknown gate kind", doc("<gating:SplineGate gating:id=\"S\"/>"), "line 5: gating:SplineGate: unsupported element"},
      {"element of another namespace", doc("<other:Gate xmlns:other=\"urn:x\"/>"), "other:Gate: unsupported element"},
      {"unknown element in a gate",
       doc("<gating:RectangleGate gating:id=\"R\">" + dim("A", "gating:min=\"0\"") + "<gating:note/></gating:RectangleGate>"),
       "gating:note: unsupported element"},
      {"misspelt bound", doc(rectangle("R", dim("A", "gating:mim=\"0\""))), "'R': unsupported attribute 'gating:mim'"},
      {"no bound", doc(rectangle("R", dim("A"))), "needs a min, a max or both"},
      {"min above max", doc(rectangle("R", dim("A", "gating:min=\"3\" gating:max=\"1\""))), "min 3.0 is above max 1.0"},
      {"bad number", doc(rectangle("R", dim("A", "gating:min=\"1,5\""))), "min '1,5' is not a finite number"},
      {"infinite bound", doc(rectangle("R", dim("A", "gating:max=\"INF\""))), "max 'INF' is not a finite number"},
      {"no dimension", doc("<gating:RectangleGate gating:id=\"R\"/>"), "at least one gating:dimension"},
      {"no channel", doc("<gating:RectangleGate gating:id=\"R\"><gating:dimension gating:min=\"1\"/></gating:RectangleGate>"),
       "exactly one data-type:fcs-dimension"},
      {"no id", doc("<gating:RectangleGate>" + dim("A", "gating:min=\"0\"") + "</gating:RectangleGate>"),
       "the attribute id is missing"},
      {"duplicate id", doc(r + r), "'R': a second gate of this id"},
      {"unknown parent", doc(rectangle("C", dim("A", "gating:min=\"0\""), "nobody")), "parent_id 'nobody' names no gate"},
      {"parent cycle",
       doc(rectangle("A1", dim("A", "gating:min=\"0\""), "A2") + rectangle("A2", dim("A", "gating:min=\"0\""), "A1")),
       "depends on itself: A1 -> A2 -> A1"},
      {"Boolean cycle",
       doc("<gating:BooleanGate gating:id=\"B\"><gating:not><gating:gateReference gating:ref=\"B\"/></gating:not>"
           "</gating:BooleanGate>"),
       "depends on itself: B -> B"},
      {"unknown reference",
       doc(r + "<gating:BooleanGate gating:id=\"B\"><gating:and><gating:gateReference gating:ref=\"R\"/>"
               "<gating:gateReference gating:ref=\"Z\"/></gating:and></gating:BooleanGate>"),
       "gateReference 'Z' names no gate"},
      {"and of one",
       doc(r + "<gating:BooleanGate gating:id=\"B\"><gating:and><gating:gateReference gating:ref=\"R\"/></gating:and>"
               "</gating:BooleanGate>"),
       "at least two gateReferences, not 1"},
      {"quadrant gate as parent",
       doc("<gating:QuadrantGate gating:id=\"Q\"><gating:divider gating:id=\"d\"><data-type:fcs-dimension "
           "data-type:name=\"A\"/><gating:value>1</gating:value></gating:divider><gating:Quadrant gating:id=\"q\">"
           "<gating:position gating:divider_ref=\"d\" gating:location=\"0\"/></gating:Quadrant></gating:QuadrantGate>" +
           rectangle("C", dim("A", "gating:min=\"0\""), "Q")),
       "is a QuadrantGate, which is no gate of its own"},
      {"quadrant off its dividers",
       doc("<gating:QuadrantGate gating:id=\"Q\"><gating:divider gating:id=\"d\"><data-type:fcs-dimension "
           "data-type:name=\"A\"/><gating:value>1</gating:value></gating:divider><gating:Quadrant gating:id=\"q\">"
           "<gating:position gating:divider_ref=\"e\" gating:location=\"0\"/></gating:Quadrant></gating:QuadrantGate>"),
       "divider_ref 'e' names no divider"},
      {"two vertices", doc(polygon("P", {{0, 0}, {1, 1}})), "at least three vertices"},
      {"three-dimensional polygon",
       doc("<gating:PolygonGate gating:id=\"P\">" + dim("A") + dim("B") + dim("C") + vertex(0, 0) +
           "</gating:PolygonGate>"),
       "exactly two dimensions, not 3"},
      {"unknown transformation", doc(rectangle("R", dim("A", "gating:min=\"0\" gating:transformation-ref=\"T9\""))),
       "transformation-ref 'T9' names no transformation"},
      {"unknown compensation", doc(rectangle("R", dim("A", "gating:min=\"0\" gating:compensation-ref=\"S9\""))),
       "compensation-ref 'S9' names no spectrum matrix"},
      {"logicle out of range",
       doc("<transforms:transformation transforms:id=\"L\"><transforms:logicle transforms:T=\"1000\" transforms:W=\"3\" "
           "transforms:M=\"4.5\" transforms:A=\"0\"/></transforms:transformation>"),
       "transforms:logicle"},
      {"unknown scale",
       doc("<transforms:transformation transforms:id=\"L\"><transforms:biex transforms:T=\"1\"/></transforms:transformation>"),
       "transforms:biex: unsupported element"},
      {"ratio as a scale",
       doc("<transforms:transformation transforms:id=\"r\"><transforms:fratio transforms:A=\"1\" transforms:B=\"0\" "
           "transforms:C=\"0\"><data-type:fcs-dimension data-type:name=\"X\"/><data-type:fcs-dimension "
           "data-type:name=\"Y\"/></transforms:fratio></transforms:transformation>" +
           rectangle("R", dim("A", "gating:min=\"0\" gating:transformation-ref=\"r\""))),
       "use it in a data-type:new-dimension"},
      {"non-square spectrum", doc(spectrum("sm", "F1", "1,0")), "only square matrices are supported"},
      {"covariance not positive definite",
       doc("<gating:EllipsoidGate gating:id=\"E\">" + dim("A") + dim("B") +
           "<gating:mean><gating:coordinate data-type:value=\"0\"/><gating:coordinate data-type:value=\"0\"/>"
           "</gating:mean><gating:covarianceMatrix><gating:row><gating:entry data-type:value=\"1\"/><gating:entry "
           "data-type:value=\"2\"/></gating:row><gating:row><gating:entry data-type:value=\"2\"/><gating:entry "
           "data-type:value=\"1\"/></gating:row></gating:covarianceMatrix><gating:distanceSquare data-type:value=\"1\"/>"
           "</gating:EllipsoidGate>"),
       "'E': the covariance matrix is not positive definite"},
  };
  for (const Case& c : cases) {
    try {
      GateFile::parse(c.text, "gates.xml");
      ADD_FAILURE() << c.name << ": read without error";
    } catch (const tessel::gating::gate_file_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.name;
      EXPECT_THAT(e.what(), HasSubstr("gates.xml")) << c.name;
    }
  }
}

}  // namespace
