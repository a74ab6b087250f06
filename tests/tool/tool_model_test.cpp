// Tessel_Script with saved maps: --save-model stores the chosen column names
// and the shift the table was written with; --model refuses a table whose
// columns differ from the map's, and places a table's rows in the frame of
// the fitted table (the fitted rows themselves land near their places).
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tessel/model.hpp>
#include <tessel/number_text.hpp>
#include <tessel/tessel.hpp>

#include "fcs_fixture.hpp"
#include "tool_process.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tool_process::Outcome;
using tool_process::slurp;
using tool_process::table_rows;

// The library of this build can place rows on a saved map.
template <class T>
concept Places = requires(T& t, const tessel::FloatMatrix& X) { t.transform(X); };
constexpr bool can_place = Places<tessel::Tessel>;

constexpr int events = 300;
const char* const channel_names[] = {"FSC-A", "SSC-A", "CD3", "CD4"};

double value(int i, int k) {
  const int g = i % 4;
  return std::round((((g + k) % 4) * 40.0 - 3 * g + 6 * std::sin(i * 1.3 + k * 0.7)) * 8) / 8;
}

// A cytometry-layout table of the events; `header` replaces the column names.
std::string event_table(const std::vector<std::string>& header, int columns = 4) {
  std::string text;
  for (const auto& h : header) text += h + ",";
  text += "Event\n";
  for (int i = 0; i < events; ++i) {
    for (int k = 0; k < columns; ++k) text += tessel::format_double(value(i, k)) + ",";
    text += 'e';
    text += std::to_string(i);
    text += '\n';
  }
  return text;
}

std::vector<std::vector<float>> table_values(const std::string& table) {
  std::vector<std::vector<float>> values;
  auto rows = table_rows(table);
  for (std::size_t r = 1; r < rows.size(); ++r) {
    values.emplace_back();
    for (const auto& t : rows[r]) values.back().push_back(std::stof(t));
  }
  return values;
}

class ToolModel : public tool_process::ScratchSuite<ToolModel> {
 protected:
  static void SetUpTestSuite() {
    make_folder("tessel_tool_model_");
    tool_process::write_file(dir_ / "events.csv", event_table({"FSC-A", "SSC-A", "CD3", "CD4"}));
    tool_process::write_file(dir_ / "swapped.csv", event_table({"FSC-A", "SSC-A", "CD4", "CD3"}));
    tool_process::write_file(dir_ / "three.csv", event_table({"FSC-A", "SSC-A", "CD3"}, 3));
    tool_process::write_file(dir_ / "garbage.model", "not a model at all");
    const Outcome o = run({"-i", path("events.csv"), "-o", path("fitted.csv"), "--seed", "4", "-r", "R",
                           "--save-model", path("map.model")});
    ASSERT_EQ(o.status, 0) << o.out;
    ASSERT_THAT(o.out, HasSubstr("Finished Tessel embedding\nSaved model " + path("map.model") + "\n"));
  }
};

TEST_F(ToolModel, SavedModelHoldsTheChosenNamesAndTheShiftOfTheWrittenTable) {
  const tessel::Model model = tessel::load_model(path("map.model"));
  EXPECT_EQ(model.column_names, std::vector<std::string>(std::begin(channel_names), std::end(channel_names)));
  ASSERT_TRUE(model.shift.has_value());
  const auto written = table_values(slurp(path("fitted.csv")));
  ASSERT_EQ(written.size(), model.embedding.rows());
  for (std::size_t r = 0; r < written.size(); ++r) {
    for (std::size_t k = 0; k < 2; ++k) ASSERT_EQ(written[r][k], model.embedding(r, k) - (*model.shift)[k]) << r;
  }

  // Only the chosen channels are stored, in table order.
  const Outcome o = run({"-i", path("events.csv"), "-o", path("chosen.csv"), "--channels", "CD4,1,CD3",
                         "--save-model", path("chosen.model")});
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(tessel::load_model(path("chosen.model")).column_names,
            (std::vector<std::string>{"FSC-A", "CD3", "CD4"}));
}

TEST_F(ToolModel, TablesThatDoNotFitTheMapAreRefusedBeforeAnyPlacing) {
  struct Case {
    const char* name;
    std::string input, model;
    std::vector<std::string> extra;
    std::string message;
    std::string stage;
  };
  const Case cases[] = {
      {"fewer columns", path("three.csv"), path("map.model"), {},
       "the event table gives 3 measurement columns ('FSC-A', 'SSC-A', 'CD3'), but the model '" +
           path("map.model") + "' was fitted on 4 ('FSC-A', 'SSC-A', 'CD3', 'CD4')",
       "while placing the events on the saved map"},
      {"channel choice leaves another count", path("events.csv"), path("map.model"), {"--exclude-channels", "CD4"},
       "the event table gives 3 measurement columns", "while placing the events on the saved map"},
      {"names in another order", path("swapped.csv"), path("map.model"), {},
       "measurement column 3 is 'CD4' in the event table but 'CD3' in the model '" + path("map.model") + "'",
       "while placing the events on the saved map"},
      {"missing model", path("events.csv"), path("absent.model"), {}, path("absent.model"),
       "while loading the model"},
      {"not a model", path("events.csv"), path("garbage.model"), {}, path("garbage.model"),
       "while loading the model"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-i", c.input, "-o", path("never.csv"), "--model", c.model};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_THAT(o.out, HasSubstr(c.message)) << c.name << o.out;
    EXPECT_THAT(o.out, HasSubstr("It arose " + c.stage + ".\n")) << c.name << o.out;
    EXPECT_THAT(o.out, Not(HasSubstr("Start placing"))) << c.name;
    EXPECT_FALSE(fs::exists(path("never.csv"))) << c.name;
  }
  // Without names on either side only the count is checked: a table whose
  // first line is not a header of its width is placed by position.
  const std::string named = event_table({"a", "b", "c", "d"});
  tool_process::write_file(dir_ / "unnamed.csv", "run 7\n" + named.substr(named.find('\n') + 1));
  const Outcome o = run({"-i", path("unnamed.csv"), "-o", path("unnamed_out.csv"), "--model", path("map.model")});
  EXPECT_THAT(o.out, Not(HasSubstr("in the model")));
  if (can_place) {
    EXPECT_EQ(o.status, 0) << o.out;
  }
}

TEST_F(ToolModel, PlacedRowsShareTheFittedTablesFrame) {
  if (!can_place) GTEST_SKIP() << "this build of the library cannot place rows on a saved map";
  const Outcome o = run({"-i", path("events.csv"), "-o", path("placed.csv"), "--model", path("map.model"), "-r", "R"});
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_THAT(o.out, HasSubstr("Start placing on the saved map\nFinished placing on the saved map\n"
                               "['Tessel_1_R', 'Tessel_2_R']\nSaved Tessel files\n"));
  const auto fitted = table_values(slurp(path("fitted.csv")));
  const auto placed = table_values(slurp(path("placed.csv")));
  ASSERT_EQ(placed.size(), fitted.size());
  // Unshifted, placed rows would sit about the origin while the fitted table
  // starts at 1: the displacement is small only in the shared frame.
  double extent = 0;
  std::vector<double> moved;
  for (std::size_t r = 0; r < fitted.size(); ++r) {
    extent = std::max({extent, static_cast<double>(fitted[r][0]), static_cast<double>(fitted[r][1])});
    moved.push_back(std::hypot(placed[r][0] - fitted[r][0], placed[r][1] - fitted[r][1]));
  }
  std::nth_element(moved.begin(), moved.begin() + moved.size() / 2, moved.end());
  EXPECT_LT(moved[moved.size() / 2], 0.05 * extent);

  // Placing repeats exactly.
  ASSERT_EQ(run({"-i", path("events.csv"), "-o", path("placed2.csv"), "--model", path("map.model"), "-r", "R",
                 "--threads", "2"})
                .status,
            0);
  EXPECT_EQ(slurp(path("placed2.csv")), slurp(path("placed.csv")));
}

TEST_F(ToolModel, CohortWorkflowSamplesFitsPooledAndPlacesEachFcsFile) {
  if (!can_place) GTEST_SKIP() << "this build of the library cannot place rows on a saved map";
  // Two FCS files of the same panel.
  std::string pooled;
  for (int file = 0; file < 2; ++file) {
    tessel_fixture::FcsFile f;
    f.channels = {{"FSC-A"}, {"SSC-A"}, {"CD3"}, {"CD4"}, {"Time"}};
    for (int i = 0; i < events; ++i) f.events.push_back({value(i + file, 0), value(i + file, 1), value(i + file, 2),
                                                         value(i + file, 3), static_cast<double>(i)});
    const std::string name = "sample" + std::to_string(file) + ".fcs";
    tool_process::write_file(dir_ / name, f.bytes());
    const Outcome o = run({"-i", path(name), "-o", path(name + ".csv"), "--sample", "120", "--seed", "1"});
    ASSERT_EQ(o.status, 0) << o.out;
    const std::string part = slurp(path(name + ".csv"));
    pooled += file == 0 ? part : part.substr(part.find("\r\n") + 2);
  }
  tool_process::write_file(dir_ / "pooled.csv", pooled);
  Outcome fit = run({"-i", path("pooled.csv"), "--isOmnyra", "-o", path("pooled_layout.csv"), "--seed", "2",
                     "--save-model", path("pooled.model")});
  ASSERT_EQ(fit.status, 0) << fit.out;
  for (const char* name : {"sample0.fcs", "sample1.fcs"}) {
    const Outcome o = run({"-i", path(name), "-o", path(std::string(name) + ".placed.fcs"), "--model",
                           path("pooled.model"), "-r", "P"});
    ASSERT_EQ(o.status, 0) << name << o.out;
    // The samples held the FCS defaults' channels; the map's preparation
    // (those channels, as sampled) applies to each file placed on it.
    EXPECT_THAT(o.out, HasSubstr("Channels used: CD3, CD4\nCompensation: none\n"));
  }
}

}  // namespace
