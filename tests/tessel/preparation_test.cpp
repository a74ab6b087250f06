#include <tessel/preparation.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace cy = tessel::cytometry;
using cy::ScaleKind;

cy::TableInfo fcs_table(std::vector<std::string> names, std::vector<std::string> markers = {},
                        std::vector<std::pair<std::string, std::string>> keywords = {}) {
  cy::TableInfo t;
  t.fcs = true;
  t.channels.names = std::move(names);
  t.channels.markers = std::move(markers);
  t.ranges.assign(t.channels.names.size(), 262144);
  t.keywords = std::move(keywords);
  return t;
}

std::vector<std::string> used(const cy::PreparationPlan& p) { return p.preparation.channels; }

TEST(PreparationDefaults, ChannelsAndScalesByKindOfFile) {
  struct Case {
    const char* what;
    cy::TableInfo table;
    std::vector<std::string> expected;
    ScaleKind kind;
  };
  const std::vector<Case> cases = {
      {"flow: scatter and time left out, logicle",
       fcs_table({"FSC-A", "FSC-H", "SSC-A", "FITC-A", "PE-A", "APC-Cy7-A", "Time"}), {"FITC-A", "PE-A", "APC-Cy7-A"},
       ScaleKind::logicle},
      {"MACSQuant: HDR-T is time, lower-case scatter",
       fcs_table({"fsc-a", "ssc-a", "HDR-T", "VioBlue-A", "FITC-A"}), {"VioBlue-A", "FITC-A"}, ScaleKind::logicle},
      {"mass cytometry by $CYT: bookkeeping left out, arcsinh",
       fcs_table({"Time", "Event_length", "Nd142Di", "Sm149Di", "Center", "Offset", "Width", "Residual"},
                 {"", "", "142Nd_CD19", "149Sm_CD4", "", "", "", ""}, {{"$CYT", "Helios"}}),
       {"Nd142Di", "Sm149Di"}, ScaleKind::arcsinh},
      {"mass cytometry by channel names alone",
       fcs_table({"Time", "209Bi_CD16", "Nd142Di", "Ir191Di"}), {"209Bi_CD16", "Nd142Di", "Ir191Di"},
       ScaleKind::arcsinh},
      {"spectral: many fluorescence channels, FCS 3.2 types",
       fcs_table({"Time", "SSC-B-A", "UV1-A", "V1-A", "B1-A", "Scatter"},
                 {}, {{"$CYT", "Aurora"}, {"$P6TYPE", "Side_Scatter"}}),
       {"UV1-A", "V1-A", "B1-A"}, ScaleKind::logicle},
      {"layout channels this tool wrote are left out, a user's channel of that name is not",
       fcs_table({"FITC-A", "Tessel_1_R", "Tessel_2_R", "Tessel_1_old"}, {},
                 {{"TESSEL_P2", "layout"}, {"tessel_p3", "layout"}}),
       {"FITC-A", "Tessel_1_old"}, ScaleKind::logicle},
  };
  for (const auto& c : cases) {
    const auto plan = cy::plan_preparation(c.table, {});
    EXPECT_EQ(used(plan), c.expected) << c.what;
    for (const auto& s : plan.preparation.scales) EXPECT_EQ(s.kind, c.kind) << c.what;
  }
  // A CSV table: every column, as it is.
  cy::TableInfo csv;
  csv.channels.names = {"FSC-A", "CD3", "Time"};
  const auto plan = cy::plan_preparation(csv, {});
  EXPECT_EQ(used(plan), csv.channels.names);
  for (const auto& s : plan.preparation.scales) EXPECT_EQ(s.kind, ScaleKind::linear);
  EXPECT_FALSE(plan.preparation.spillover);
}

TEST(PreparationDefaults, SaysWhyChannelsAreLeftOut) {
  const auto plan = cy::plan_preparation(fcs_table({"FSC-A", "CD3", "Time", "Event_length"}), {});
  const auto lines = cy::describe(plan, fcs_table({"FSC-A", "CD3", "Time", "Event_length"}).channels);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Channels used: CD3");
  EXPECT_EQ(lines[1], "Channels left out: FSC-A (scatter), Time (time), Event_length (bookkeeping)");
  EXPECT_EQ(lines[2], "Compensation: none");
}

TEST(ChannelMatch, CaseAndMassMarkersMatchWhenUnambiguous) {
  cy::ChannelNames t{{"FITC-A", "fitc-h", "Bi209Di", "89Y_CD45", "PE-A"}, {"CD3", "", "209Bi_CD16", "", "cd3"}};
  struct Case {
    const char* entry;
    std::vector<std::size_t> channels;
    const char* rule;
  };
  const std::vector<Case> cases = {
      {"FITC-A", {0}, "name"},
      {"CD3", {0}, "marker"},
      {"pe-a", {4}, "name in any case"},
      {"Fitc-A", {0}, "name in any case"},
      {"cd16", {2}, "marker part"},
      {"CD45", {3}, "marker part"},
      {"Cd3", {0, 4}, "marker in any case"},
      {"3", {2}, "number"},
      {"CD99", {}, ""},
  };
  for (const auto& c : cases) {
    const auto m = cy::match_channel(t, c.entry);
    EXPECT_EQ(m.channels, c.channels) << c.entry;
    EXPECT_EQ(m.rule, c.rule) << c.entry;
  }
  EXPECT_EQ(cy::mass_marker_part("209Bi_CD16"), "CD16");
  EXPECT_EQ(cy::mass_marker_part("Bi209_CD16"), "CD16");
  EXPECT_EQ(cy::mass_marker_part("FITC_CD3"), "");
}

const std::string kSpill = "2,FITC-A,PE-A,1,0.2,0.05,1";

TEST(PreparationCompensation, FileMatrixUnlessAlreadyPrepared) {
  auto t = fcs_table({"FSC-A", "FITC-A", "PE-A"}, {}, {{"$SPILLOVER", kSpill}});
  auto plan = cy::plan_preparation(t, {});
  ASSERT_TRUE(plan.preparation.spillover);
  EXPECT_EQ(plan.preparation.spillover_source, "$SPILLOVER");
  t.keywords = {{"SPILL", kSpill}};
  EXPECT_EQ(cy::plan_preparation(t, {}).preparation.spillover_source, "SPILL");

  cy::PreparationOptions none;
  none.compensation = cy::PreparationOptions::Compensation::none;
  EXPECT_FALSE(cy::plan_preparation(t, none).preparation.spillover);

  // Exported by another tool: compensated channels renamed Comp-.
  auto comp = fcs_table({"FSC-A", "Comp-FITC-A", "Comp-PE-A"}, {}, {{"$SPILLOVER", kSpill}});
  plan = cy::plan_preparation(comp, {});
  EXPECT_FALSE(plan.preparation.spillover);
  ASSERT_EQ(plan.warnings.size(), 1u);
  EXPECT_NE(plan.warnings[0].find("FITC-A, PE-A are named as already compensated"), std::string::npos);

  // Written back already scaled: values far below $PnR, neither compensated nor rescaled.
  plan = cy::plan_preparation(t, {}, {false, true, true});
  EXPECT_FALSE(plan.preparation.spillover);
  for (const auto& s : plan.preparation.scales) EXPECT_EQ(s.kind, ScaleKind::linear);
  ASSERT_EQ(plan.warnings.size(), 2u);
  EXPECT_NE(plan.warnings[1].find("Not rescaling: channels FITC-A, PE-A"), std::string::npos);

  tessel::Matrix<float> scaled(3, 2, {0.1f, 4.4f, -0.2f, 1.0f, 2.0f, 3.0f});
  EXPECT_EQ(cy::channels_far_below_range(scaled, {262144, 262144}), (std::vector<bool>{true, true}));
  tessel::Matrix<float> raw(2, 2, {12.0f, 3000.0f, -50.0f, 100.0f});
  EXPECT_EQ(cy::channels_far_below_range(raw, {262144, 262144}), (std::vector<bool>{true, false}));
}

TEST(PreparationCompensation, UnusableMatricesAreRefusedNamingTheKeyword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2,FITC-A,PE-A,1,0.2,0.05", "not square"},
      {"2,FITC-A,BV421-A,1,0,0,1", "\"BV421-A\", which the data lacks"},
      {"2,FITC-A,PE-A,1,1,1,1", "singular"},
  };
  for (const auto& [value, fragment] : cases) {
    try {
      cy::plan_preparation(fcs_table({"FITC-A", "PE-A"}, {}, {{"$SPILL", value}}), {});
      ADD_FAILURE() << value;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("$SPILL"), std::string::npos) << e.what();
    }
  }
}

// A small flow table: two compensated channels, one not in the matrix, and scatter.
struct SmallFlow {
  cy::TableInfo table = fcs_table({"FSC-A", "FITC-A", "PE-A", "APC-A"}, {"", "CD3", "CD4", "CD8"},
                                  {{"$SPILLOVER", kSpill}});
  tessel::FloatMatrix values;
  SmallFlow() : values(400, 4) {
    for (std::size_t r = 0; r < 400; ++r) {
      const double a = std::fmod(r * 97.0, 3000.0) - 200.0, b = std::fmod(r * 61.0, 5000.0) - 400.0;
      values(r, 0) = static_cast<float>(50000 + r);
      values(r, 1) = static_cast<float>(a + 0.05 * b);
      values(r, 2) = static_cast<float>(0.2 * a + b);
      values(r, 3) = static_cast<float>(std::fmod(r * 13.0, 900.0) - 100.0);
    }
  }
};

TEST(Prepare, CompensatesThenScalesWithTheEstimatedWidthAndAllFormsAgree) {
  SmallFlow f;
  auto plan = cy::plan_preparation(f.table, {});
  ASSERT_TRUE(plan.estimate_W);
  auto plan_copy = plan;
  const tessel::FloatMatrix kept = f.values;
  std::vector<std::string> lines;
  const tessel::FloatMatrix from_const = cy::prepare(plan_copy, static_cast<const tessel::FloatMatrix&>(kept), f.table.channels);
  tessel::FloatMatrix moved = f.values;
  const tessel::FloatMatrix in_place = cy::prepare(plan, std::move(moved), f.table.channels, &lines);
  tessel::Matrix<double> doubles(400, 4);
  for (std::size_t i = 0; i < 1600; ++i) doubles.data()[i] = f.values.data()[i];
  auto plan_double = cy::plan_preparation(f.table, {});
  const tessel::FloatMatrix from_double = cy::prepare(plan_double, doubles, f.table.channels);
  EXPECT_EQ(in_place.values(), from_const.values());
  EXPECT_EQ(in_place.values(), from_double.values());
  EXPECT_EQ(plan.preparation, plan_copy.preparation);

  // By hand: the primitives in order.
  tessel::FloatMatrix by_hand = f.values;
  cy::Compensation(cy::parse_spillover(kSpill), f.table.channels.names).apply(by_hand);
  ASSERT_EQ(in_place.cols(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    std::vector<float> column;
    for (std::size_t r = 0; r < 400; ++r) column.push_back(by_hand(r, k + 1));
    const double W = cy::estimate_logicle_W(column, 262144, 4.5).W;
    EXPECT_EQ(plan.preparation.scales[k].logicle.W, W);
    EXPECT_TRUE(plan.preparation.scales[k].W_estimated);
    for (std::size_t r = 0; r < 400; ++r) {
      ASSERT_EQ(in_place(r, k), static_cast<float>(cy::logicle(column[r], 262144, W, 4.5, 0))) << r;
    }
  }
}

TEST(Prepare, RefusesNonFiniteValuesNamingChannelAndEvent) {
  SmallFlow f;
  f.values(7, 2) = NAN;
  auto plan = cy::plan_preparation(f.table, {});
  try {
    cy::prepare(plan, std::move(f.values), f.table.channels);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("channel PE-A (CD4) holds nan at event 8"), std::string::npos) << e.what();
  }
}

TEST(PreparationRecord, RoundTripsAsTextAndPlacesFilesExactlyAsFitted) {
  SmallFlow f;
  cy::PreparationOptions options;
  options.cofactors = {{"cd8", 150}};
  options.logicle = {{"CD4", {std::nullopt, 0.8, std::nullopt, std::nullopt}}};
  auto plan = cy::plan_preparation(f.table, options);
  const auto fitted = cy::prepare(plan, static_cast<const tessel::FloatMatrix&>(f.values), f.table.channels);
  EXPECT_EQ(plan.preparation.scales[2].kind, ScaleKind::arcsinh);
  EXPECT_EQ(plan.preparation.scales[1].logicle.W, 0.8);
  const auto record = cy::preparation_from_text(cy::preparation_to_text(plan.preparation));
  EXPECT_EQ(record, plan.preparation);
  EXPECT_EQ(record.spillover_source, "$SPILLOVER");

  // Another file with the channels in another order and no spillover keyword
  // of its own: the stored matrix, scales and widths apply, bit for bit.
  cy::TableInfo other = fcs_table({"APC-A", "PE-A", "FITC-A", "FSC-A"});
  tessel::FloatMatrix shuffled(400, 4);
  for (std::size_t r = 0; r < 400; ++r) {
    for (std::size_t c = 0; c < 4; ++c) shuffled(r, c) = f.values(r, 3 - c);
  }
  auto placed = cy::plan_from_record(record, other, {});
  EXPECT_FALSE(placed.estimate_W);
  tessel::FloatMatrix doubled(400, 4);
  for (std::size_t i = 0; i < 1600; ++i) doubled.data()[i] = 2 * shuffled.data()[i];
  EXPECT_EQ(cy::prepare(placed, std::move(shuffled), other.channels).values(), fitted.values());
  // Other values keep the stored widths: nothing is estimated again.
  auto placed_again = cy::plan_from_record(record, other, {});
  cy::prepare(placed_again, std::move(doubled), other.channels);
  EXPECT_EQ(placed_again.preparation, record);

  // Options that contradict the record are refused, naming the difference.
  struct Case {
    std::function<void(cy::PreparationOptions&)> set;
    std::string fragment;
  };
  const std::vector<Case> cases = {
      {[](auto& o) { o.compensation = cy::PreparationOptions::Compensation::none; }, "--compensation none"},
      {[](auto& o) { o.transform = ScaleKind::linear; }, "--transform linear, but channel FITC-A"},
      {[](auto& o) { o.arcsinh = 5.0; }, "--arcsinh 5.0"},
      {[](auto& o) { o.cofactors = {{"APC-A", 5}}; }, "--cofactors APC-A=5.0"},
      {[](auto& o) { o.excluded = {1}; }, "leaves out PE-A"},
  };
  for (const auto& c : cases) {
    cy::PreparationOptions o;
    c.set(o);
    try {
      cy::plan_from_record(record, other, o);
      ADD_FAILURE() << c.fragment;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
  }
  // Repeating the record is not a contradiction.
  cy::PreparationOptions same;
  same.cofactors = {{"APC-A", 150}};
  EXPECT_NO_THROW(cy::plan_from_record(record, other, same));
  EXPECT_THROW(cy::plan_from_record(record, fcs_table({"FITC-A", "PE-A"}), {}), std::invalid_argument);
  EXPECT_THROW(cy::preparation_from_text("tessel-preparation 1\nscale linear\n"), std::invalid_argument);
}

}  // namespace
