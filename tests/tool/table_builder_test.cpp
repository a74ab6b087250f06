// The table builder fed directly: number rows (as a binary input format gives
// them) follow the same typing, identifier and refusal rules as text rows.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "csv/table_builder.hpp"

namespace tessel_script {
namespace {

using ::testing::ElementsAre;

ReadOptions options(Layout layout, std::size_t chunk_rows = 10000) {
  ReadOptions o;
  o.layout = layout;
  o.chunk_rows = chunk_rows;
  return o;
}

std::string build_error(const std::vector<std::vector<double>>& rows, ReadOptions o,
                        std::vector<std::string> names = {}) {
  try {
    TableBuilder b(o, std::move(names));
    for (const auto& r : rows) b.add_number_row(r.data(), r.size());
    b.finish();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(TableBuilder, NumberRowsGiveTheTableTheirTextsWould) {
  const std::vector<std::vector<double>> rows = {{17, 1, 2.5}, {5, -3, 0.25}, {3e9, 4, 1}};
  const std::vector<std::vector<std::string>> texts = {{"17", "1", "2.5"}, {"5", "-3", "0.25"}, {"3000000000", "4", "1"}};
  for (const Layout layout : {Layout::cytometry, Layout::sequencing}) {
    TableBuilder numbers(options(layout, 2), {"id", "a", "b"}), words(options(layout, 2), {"id", "a", "b"});
    for (std::size_t r = 0; r < rows.size(); ++r) {
      numbers.add_number_row(rows[r].data(), rows[r].size());
      words.add_row({texts[r].begin(), texts[r].end()}, r + 2);
    }
    const EventTable n = numbers.finish(), w = words.finish();
    EXPECT_EQ(n.rows, 3u);
    EXPECT_EQ(n.columns, 3u);
    EXPECT_EQ(n.first_line, w.first_line);
    EXPECT_EQ(n.identifiers, w.identifiers);
    ASSERT_EQ(n.measurements.cols(), 2u);
    for (std::size_t r = 0; r < 3; ++r) {
      for (std::size_t c = 0; c < 2; ++c) EXPECT_EQ(n.measurements(r, c), w.measurements(r, c)) << r << "," << c;
    }
  }
  TableBuilder seq(options(Layout::sequencing), {});
  for (const auto& r : rows) seq.add_number_row(r.data(), r.size());
  EXPECT_THAT(seq.finish().identifiers, ElementsAre("17.0", "5.0", "3000000000.0"));
}

TEST(TableBuilder, NumberRowRefusalsNameColumnAndDataRow) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const ReadOptions cyto = options(Layout::cytometry);
  EXPECT_EQ(build_error({{1, 2, 1}, {1, nan, 2}}, cyto, {"FSC-A", "CD3", "Event"}),
            "measurement column 2 (\"CD3\") holds a missing (not-a-number) value in data row 2; "
            "every measurement must be a finite number");
  EXPECT_EQ(build_error({{-inf, 2, 1}}, cyto),
            "measurement column 1 holds an infinite value in data row 1; every measurement must be a finite number");
  EXPECT_EQ(build_error({{1e39, 2, 1}}, cyto),
            "measurement column 1 holds a value beyond single precision in data row 1; "
            "every measurement must be a finite number");
  EXPECT_EQ(build_error({{1, 2, 1}, {1, 2}}, cyto), "data row 2 of the event table has 2 values, but the first data row has 3");
  EXPECT_EQ(build_error({}, cyto), "the event table holds no data rows after its first line");
  // The identifier column may hold anything; with non-finite values allowed they pass through.
  EXPECT_EQ(build_error({{1, 2, nan}}, cyto), "(no error)");
  ReadOptions lenient = cyto;
  lenient.allow_non_finite = true;
  EXPECT_EQ(build_error({{nan, inf, 1}}, lenient), "(no error)");
  EXPECT_EQ(build_error({{1, 2, 1}}, options(Layout::cytometry, 0)), "chunk_rows must be at least 1");
}

}  // namespace
}  // namespace tessel_script
