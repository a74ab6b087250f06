// Channel choice (--channels / --exclude-channels by name, marker or number,
// the FCS default without Time) and the arcsinh-scaled gathering of the
// chosen columns.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channel_selection.hpp"

namespace tessel_script {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::FloatEq;
using ::testing::HasSubstr;

const ChannelNames table = {{"FSC-A", "SSC-A", "BV421-A", "PE-A", "TIME"}, {"", "", "CD3", "CD4", ""}};

ChannelChoice choice(std::optional<std::string> channels, std::optional<std::string> exclude = std::nullopt,
                     bool fcs = true) {
  return {std::move(channels), std::move(exclude), fcs};
}

TEST(ChannelSelection, ChosenChannelsInTableOrder) {
  struct Case {
    const char* name;
    ChannelChoice choice;
    std::vector<std::size_t> expected;
  };
  const Case cases[] = {
      {"FCS default drops Time in any case", choice(std::nullopt), {0, 1, 2, 3}},
      {"CSV default keeps every column", choice(std::nullopt, std::nullopt, false), {0, 1, 2, 3, 4}},
      {"names, markers and numbers, blanks ignored", choice(" PE-A ,CD3, 1"), {0, 2, 3}},
      {"Time when asked for", choice("TIME,2"), {1, 4}},
      {"exclude from the default", choice(std::nullopt, "CD4,1"), {1, 2}},
      {"exclude from a list, also what the list lacks", choice("1,2,3", "3,5"), {0, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(select_channels(table, c.choice), ElementsAreArray(c.expected)) << c.name;
  }
  // A name that reads as a number is a name first.
  const ChannelNames numeric = {{"2", "1"}, {}};
  EXPECT_THAT(select_channels(numeric, choice("2")), ElementsAre(0));
}

TEST(ChannelSelection, RefusalsNameTheEntryAndListTheChannels) {
  struct Case {
    const char* name;
    ChannelNames names;
    ChannelChoice choice;
    const char* fragment;
  };
  const ChannelNames shared_marker = {{"A", "B"}, {"CD8", "CD8"}};
  const Case cases[] = {
      {"unknown", table, choice("FSC-A,CD99"), "--channels names an unknown channel 'CD99'"},
      {"unknown excluded", table, choice(std::nullopt, "fsc-x"), "--exclude-channels names an unknown channel 'fsc-x'"},
      {"number out of range", table, choice("6"), "'6' is not a channel number from 1 to 5"},
      {"zero", table, choice("0"), "'0' is not a channel number"},
      {"repeat by name and number", table, choice("BV421-A,3"), "names channel BV421-A (CD3) twice (as 'BV421-A' and '3')"},
      {"repeat by marker", table, choice("CD4,CD4"), "twice"},
      {"empty entry", table, choice("1,,2"), "--channels '1,,2' has an empty entry"},
      {"empty list", table, choice(""), "has an empty entry"},
      {"everything excluded", table, choice("1", "FSC-A"), "the channel selection is empty"},
      {"only Time by default", {{"time"}, {}}, choice(std::nullopt), "the channel selection is empty"},
      {"marker of two channels", shared_marker, choice("CD8"), "'CD8' is the marker of channels 1, 2"},
      {"control bytes escaped", table, choice("a\x01"), "'a\\x01'"},
  };
  for (const auto& c : cases) {
    std::string message = "(no error)";
    try {
      select_channels(c.names, c.choice);
    } catch (const std::invalid_argument& e) {
      message = e.what();
    }
    EXPECT_THAT(message, HasSubstr(c.fragment)) << c.name;
    EXPECT_THAT(message, HasSubstr("; available channels: 1 ")) << c.name;
  }
  std::string message;
  try {
    select_channels(table, choice("x"));
  } catch (const std::invalid_argument& e) {
    message = e.what();
  }
  EXPECT_THAT(message, HasSubstr("available channels: 1 FSC-A, 2 SSC-A, 3 BV421-A (CD3), 4 PE-A (CD4), 5 TIME"));
}

TEST(ChannelScaling, ArcsinhOfChosenColumns) {
  const tessel::Matrix<double> values(2, 3, {5.0, 1e9, -5.0, 0.0, 2.0, 150.0});
  const tessel::FloatMatrix plain = gather_channels(values, {0, 2}, table, std::nullopt);
  EXPECT_THAT(plain.values(), ElementsAre(5.0f, -5.0f, 0.0f, 150.0f));
  const tessel::FloatMatrix scaled = gather_channels(values, {0, 2}, table, 5.0);
  // asinh(1) = ln(1 + sqrt 2); asinh(30) = ln(30 + sqrt 901).
  EXPECT_THAT(scaled.values(), ElementsAre(FloatEq(0.881373587f), FloatEq(-0.881373587f), 0.0f, FloatEq(4.094622224f)));
  const tessel::Matrix<float> floats(1, 2, {150.0f, -1.0f});
  EXPECT_THAT(gather_channels(floats, {1, 0}, table, 150.0).values(), ElementsAre(FloatEq(-0.00666661728f), FloatEq(0.881373587f)));
}

TEST(ChannelScaling, RefusesBadCofactorsAndNonFiniteValues) {
  for (double bad : {0.0, -5.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THROW(checked_cofactor(bad), std::invalid_argument) << bad;
  }
  EXPECT_EQ(checked_cofactor(150.0), 150.0);
  EXPECT_THAT([] { checked_cofactor(0); },
              ::testing::ThrowsMessage<std::invalid_argument>(HasSubstr("cofactor must be a finite number above 0, got 0")));
  const tessel::Matrix<float> values(2, 4, {1, 2, 3, 4, 5, 6, std::numeric_limits<float>::quiet_NaN(), 8});
  EXPECT_THAT([&] { gather_channels(values, {2, 3}, table, std::nullopt); },
              ::testing::ThrowsMessage<std::invalid_argument>(
                  HasSubstr("channel BV421-A (CD3) holds nan at event 2")));
  // A channel not chosen may hold anything.
  EXPECT_NO_THROW(gather_channels(values, {0, 3}, table, 5.0));
}

// Taking the channels over in the table's own storage gives gather's values
// for any choice of columns (in any order, a subset or all, scaled or not)
// and refuses the same values with the same message.
TEST(ChannelScaling, TakenInPlaceAsGathered) {
  tessel::Matrix<float> values(50, 5);
  for (std::size_t k = 0; k < values.size(); ++k) values.values()[k] = static_cast<float>(k % 17) * 0.75f - 3.0f;
  const std::vector<std::vector<std::size_t>> choices = {{0, 1, 2, 3, 4}, {4, 0, 2}, {3}, {1, 1, 4, 0}, {2, 4, 3, 1, 0}};
  for (const auto& columns : choices) {
    for (const std::optional<double> cofactor : {std::optional<double>(), std::optional<double>(5.0)}) {
      tessel::FloatMatrix own = values;
      const tessel::FloatMatrix taken = take_channels(std::move(own), columns, table, cofactor);
      EXPECT_EQ(taken, gather_channels(values, columns, table, cofactor)) << columns.size() << " columns";
      EXPECT_TRUE(own.empty());
    }
  }
  values(7, 2) = std::numeric_limits<float>::infinity();
  for (const std::vector<std::size_t>& columns : {std::vector<std::size_t>{1, 2}, choices[0]}) {
    EXPECT_THAT([&] { take_channels(tessel::FloatMatrix(values), columns, table, std::nullopt); },
                ::testing::ThrowsMessage<std::invalid_argument>(
                    HasSubstr("channel BV421-A (CD3) holds inf at event 8")));
  }
}

}  // namespace
}  // namespace tessel_script
