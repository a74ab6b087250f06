#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "preparation_step.hpp"

namespace {

using ::testing::HasSubstr;
using namespace tessel_script;

TEST(PreparationStep, OptionValuesAreCheckedWhenGiven) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"--transform", "logicel"}, "unknown scale \"logicel\""},
      {{"--cofactors", "CD3=0"}, "the cofactor must be above 0"},
      {{"--cofactors", "CD3=5,"}, "should read CHANNEL=COFACTOR"},
      {{"--logicle", "CD3:W=0.5,Q=1"}, "should read T=, W=, M= or A="},
      {{"--logicle", "W=0.5,W=1"}, "gives W twice"},
      {{"--logicle", "CD3:T=abc"}, "\"abc\" is not a finite number"},
      {{"--compensation", ""}, "expected auto, none or a CSV file"},
  };
  for (const auto& [option, fragment] : bad) {
    Settings s;
    try {
      take_preparation_option(s, option[0], option[1]);
      ADD_FAILURE() << option[0] << " " << option[1];
    } catch (const command_line_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("invalid value '" + option[1] + "' for option " + option[0]));
      EXPECT_THAT(e.what(), HasSubstr(fragment));
    }
  }
  Settings s;
  take_preparation_option(s, "--logicle", "CD3:T=262144,W=0.5;M=4");
  EXPECT_EQ(s.logicle, "CD3:T=262144,W=0.5;M=4");
}

TEST(PreparationStep, WhichRunsArePrepared) {
  Settings s;
  tessel::Model without, with;
  with.preparation = tessel::cytometry::Preparation{};
  EXPECT_TRUE(uses_preparation(s, true, nullptr));
  EXPECT_FALSE(uses_preparation(s, false, nullptr));
  EXPECT_TRUE(uses_preparation(s, false, &with));
  EXPECT_FALSE(uses_preparation(s, true, &without));  // maps saved before: as they were fitted
  s.transform = "logicle";
  s.model_path = "old.model";
  EXPECT_TRUE(uses_preparation(s, false, nullptr));
  try {
    uses_preparation(s, true, &without);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("the map 'old.model' was saved without a cytometry preparation"));
  }
}

}  // namespace
