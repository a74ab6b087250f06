#include <tessel/cytometry.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <tessel/threads.hpp>

namespace {

namespace cy = tessel::cytometry;

std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(accepted)";
}

// Four fluorescence channels with realistic spillover (row = the channel whose
// signal spills).
cy::Spillover four_colour() {
  return {{"FITC-A", "PE-A", "PerCP-A", "APC-A"},
          {1.0, 0.22, 0.03, 0.0,  //
           0.01, 1.0, 0.18, 0.002,  //
           0.0, 0.04, 1.0, 0.11,  //
           0.0, 0.0, 0.06, 1.0}};
}

TEST(Compensation, UndoesKnownSpilloverOnTheNamedColumnsOnly) {
  const auto S = four_colour();
  // Data columns in another order than the matrix, with scatter and time between.
  const std::vector<std::string> columns = {"FSC-A", "PE-A", "Time", "APC-A", "FITC-A", "SSC-A", "PerCP-A"};
  const std::vector<std::size_t> at = {4, 1, 6, 3};  // matrix channel -> data column
  const std::size_t rows = 5000;
  tessel::FloatMatrix X(rows, columns.size());
  std::vector<std::vector<double>> truth(rows, std::vector<double>(4));
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t i = 0; i < 4; ++i) truth[r][i] = std::fmod(r * (37.0 + 11 * i), 5000.0) - 300.0;
    // raw = true x S, summed in long double
    for (std::size_t j = 0; j < 4; ++j) {
      long double v = 0;
      for (std::size_t i = 0; i < 4; ++i) v += static_cast<long double>(truth[r][i]) * S.values[i * 4 + j];
      X(r, at[j]) = static_cast<float>(v);
    }
    X(r, 0) = 1000.0f + r;
    X(r, 2) = 0.5f * r;
    X(r, 5) = 7.0f;
  }
  const tessel::FloatMatrix raw = X;
  const cy::Compensation comp(S, columns);
  EXPECT_EQ(comp.columns(), at);
  EXPECT_LT(comp.condition_number(), 2.0);
  comp.apply(X);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t i = 0; i < 4; ++i) {
      // float input rounding only: a few float ulps of the raw magnitudes
      ASSERT_NEAR(X(r, at[i]), truth[r][i], 2e-3) << "row " << r << " channel " << S.channels[i];
    }
    for (const std::size_t c : {0u, 2u, 5u}) ASSERT_EQ(X(r, c), raw(r, c));
  }
  // The same bits whatever the thread count.
  tessel::FloatMatrix one = raw;
  tessel::set_num_threads(1);
  comp.apply(one);
  tessel::set_num_threads(0);
  EXPECT_EQ(std::vector<float>(one.data(), one.data() + one.rows() * one.cols()),
            std::vector<float>(X.data(), X.data() + X.rows() * X.cols()));
}

TEST(Compensation, SubsetMatrixLeavesOtherMarkersAloneAndMatchesNamesCaseInsensitively) {
  const cy::Spillover S{{"fitc-a", "PE-A"}, {1.0, 0.25, 0.0, 1.0}};
  const std::vector<std::string> columns = {"FITC-A", "PE-A", "APC-A"};
  const cy::Compensation comp(S, columns);
  std::vector<float> row = {100.0f, 45.0f, 9.0f};
  comp.apply_row(row);
  EXPECT_FLOAT_EQ(row[0], 100.0f);
  EXPECT_FLOAT_EQ(row[1], 20.0f);  // 45 - 0.25 * 100
  EXPECT_EQ(row[2], 9.0f);
}

TEST(Compensation, RefusesNamingTheProblem) {
  const std::vector<std::string> columns = {"FITC-A", "PE-A", "APC-A", "pe-a2", "Pe-A2"};
  struct Case {
    cy::Spillover S;
    std::string fragment;
  };
  const std::vector<Case> cases = {
      {{{"FITC-A", "BV421-A"}, {1, 0, 0, 1}}, "\"BV421-A\", which the data lacks"},
      {{{"FITC-A", "PE-A"}, {1, 0, 0}}, "not square"},
      {{{"FITC-A", "PE-A"}, {1, NAN, 0, 1}}, "row 1, column 2"},
      {{{"FITC-A", "PE-A"}, {1, 2, 0.5, 1}}, "singular"},
      {{{"FITC-A", "PE-A"}, {1, 1, 1, 1 + 1e-9}}, "ill-conditioned: condition number"},
      {{{"FITC-A", "FITC-A"}, {1, 0, 0, 1}}, "twice"},
      {{{"fitc-a", "FITC-A"}, {1, 0, 0, 1}}, "both match data column"},
      {{{"PE-A2"}, {1}}, "matches more than one data column"},
  };
  for (const auto& c : cases) {
    const std::string what = message_of([&] { cy::Compensation(c.S, columns); });
    EXPECT_NE(what.find(c.fragment), std::string::npos) << what;
  }
}

TEST(Spillover, ParsesTheKeywordFormAndRoundTrips) {
  const auto s = cy::parse_spillover("3,FL1-A, FL2-A ,FL3-A,1,0.1,0.02,0.05,1,0.2,0,1.5e-2,1\n");
  EXPECT_EQ(s.channels, (std::vector<std::string>{"FL1-A", "FL2-A", "FL3-A"}));
  EXPECT_EQ(s.values, (std::vector<double>{1, 0.1, 0.02, 0.05, 1, 0.2, 0, 0.015, 1}));
  const auto again = cy::parse_spillover(cy::format_spillover(s));
  EXPECT_EQ(again.channels, s.channels);
  EXPECT_EQ(again.values, s.values);
}

TEST(Spillover, ParsesExportedCsvWithAndWithoutRowNames) {
  const auto plain = cy::parse_spillover_csv("\xEF\xBB\xBF\"FITC-A\",PE-A\r\n1,0.2\r\n0.01,1\r\n\r\n");
  EXPECT_EQ(plain.channels, (std::vector<std::string>{"FITC-A", "PE-A"}));
  EXPECT_EQ(plain.values, (std::vector<double>{1, 0.2, 0.01, 1}));
  const auto named = cy::parse_spillover_csv(",FITC-A,PE-A\nFITC-A,1,0.2\nPE-A,0.01,1\n");
  EXPECT_EQ(named.channels, plain.channels);
  EXPECT_EQ(named.values, plain.values);
  const auto tabs = cy::parse_spillover_csv("FITC-A\tPE-A\n1\t0.2\n0.01\t1");
  EXPECT_EQ(tabs.values, plain.values);
}

TEST(Spillover, RefusesMalformedTextNamingTheProblem) {
  const std::vector<std::pair<std::string, std::string>> keyword = {
      {"", "number of channels"},
      {"x,A,B,1,0,0,1", "number of channels"},
      {"2.5,A,B,1,0,0,1", "number of channels"},
      {"2,A,B,1,0,0", "not square"},
      {"2,A,B,1,0,0,1,7", "not square"},
      {"2,A,A,1,0,0,1", "named twice"},
      {"2,A,,1,0,0,1", "channel name 2 is empty"},
      {"2,A,B,1,zero,0,1", "row 1, column 2 (A into B)"},
      {"2,A,B,1,0,inf,1", "row 2, column 1"},
  };
  for (const auto& [text, fragment] : keyword) {
    const std::string what = message_of([&] { cy::parse_spillover(text); });
    EXPECT_NE(what.find(fragment), std::string::npos) << text << " -> " << what;
  }
  const std::vector<std::pair<std::string, std::string>> csv = {
      {"", "empty"},
      {"A,B\n1,0\n", "not square: the header names 2 channels but 1 rows"},
      {"A,B\n1,0,3\n0,1\n", "line 2 is not square"},
      {"A,B\n1,0\n0,nan\n", "line 3, column 2 (B)"},
      {",A,B\nA,1,0\nC,0,1\n", "row \"C\" should be \"B\""},
      {"A,A\n1,0\n0,1\n", "named twice"},
      {"\"A,B\n1,0\n0,1\n", "quote is not closed"},
  };
  for (const auto& [text, fragment] : csv) {
    const std::string what = message_of([&] { cy::parse_spillover_csv(text); });
    EXPECT_NE(what.find(fragment), std::string::npos) << text << " -> " << what;
  }
}

}  // namespace
