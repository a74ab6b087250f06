#include <tessel/tessel.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <utility>
#include <vector>


#include "index/row_locality.hpp"
#include "support.hpp"

namespace {

using tessel::FloatMatrix;
using tessel::PairArray;
using test_support::mixture;

// Rows of far-apart clusters, interleaved in the table, come out one cluster
// after the other, as a permutation that does not depend on the thread count.
TEST(ItemOrder, LocalityOrderGroupsClustersAndIgnoresTheThreadCount) {
  std::vector<int> labels;
  const FloatMatrix X = mixture(2000, 5, 4, 50.0f, 52, &labels);
  std::vector<std::int32_t> one, two;
  {
    test_support::ThreadCount threads(1);
    one = tessel::detail::rows_by_locality(X);
    threads.set(2);
    two = tessel::detail::rows_by_locality(X);
  }
  EXPECT_EQ(one, two);
  std::vector<std::int32_t> sorted = one;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::int32_t> all(X.rows());
  std::iota(all.begin(), all.end(), 0);
  ASSERT_EQ(sorted, all);
  int label_changes = 0;
  for (std::size_t r = 1; r < one.size(); ++r) {
    label_changes += labels[static_cast<std::size_t>(one[r])] != labels[static_cast<std::size_t>(one[r - 1])];
  }
  EXPECT_EQ(label_changes, 3);
}

// Deeper pieces are halved in a copy of their rows; that must not move a
// row. Coarse values (many ties, broken by row number) and copies of a few
// rows (pieces all alike), halved in place only, in copies from the pieces
// of 200 or 1,000 rows down, and wholly in one copy (the default at this
// size): the same order.
TEST(ItemOrder, HalvingInACopyLeavesTheOrderAlone) {
  FloatMatrix X = mixture(3000, 7, 5, 4.0f, 53);
  for (float& v : X.values()) v = std::round(v);
  for (std::size_t i = 2600; i < X.rows(); ++i) {
    for (std::size_t c = 0; c < X.cols(); ++c) X(i, c) = X(i % 3, c);
  }
  const std::size_t row_bytes = X.cols() * sizeof(float);
  test_support::ThreadCount threads(2);
  const std::vector<std::int32_t> in_place = tessel::detail::rows_by_locality(X, 0);
  for (const std::size_t bytes : {200 * row_bytes, 1000 * row_bytes, tessel::detail::locality_copy_bytes}) {
    EXPECT_EQ(tessel::detail::rows_by_locality(X, bytes), in_place) << bytes << " bytes";
  }
}

}  // namespace
