// Seeded choice of rows: a sorted set of distinct rows of the asked size, the
// same for a seed whatever the thread count, nested as k grows, and fair.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tessel/row_sample.hpp>
#include <tessel/threads.hpp>

namespace {

using tessel::sample_rows;

TEST(RowSample, SortedDistinctRowsOfTheAskedSize) {
  struct Case {
    std::size_t n, k;
  };
  for (const Case c : {Case{10, 3}, Case{1000, 999}, Case{200000, 5000}, Case{1, 1}}) {
    const auto rows = sample_rows(c.n, c.k, 7);
    ASSERT_EQ(rows.size(), c.k) << c.n << " " << c.k;
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
    EXPECT_EQ(std::adjacent_find(rows.begin(), rows.end()), rows.end()) << "a row chosen twice";
    EXPECT_LT(rows.back(), c.n);
  }
  // Asking for as many rows as there are, or more, gives every row.
  EXPECT_THAT(sample_rows(4, 4, 1), ::testing::ElementsAre(0, 1, 2, 3));
  EXPECT_THAT(sample_rows(4, 100, 1), ::testing::ElementsAre(0, 1, 2, 3));
  EXPECT_TRUE(sample_rows(5, 0, 1).empty());
  EXPECT_TRUE(sample_rows(0, 3, 1).empty());
}

TEST(RowSample, SeedDecidesAloneAndLargerSamplesKeepSmallerOnes) {
  tessel::set_num_threads(1);
  const auto one_thread = sample_rows(300000, 1000, 42);
  tessel::set_num_threads(2);
  EXPECT_EQ(sample_rows(300000, 1000, 42), one_thread);
  EXPECT_NE(sample_rows(300000, 1000, 43), one_thread);
  const auto larger = sample_rows(300000, 3000, 42);
  EXPECT_TRUE(std::includes(larger.begin(), larger.end(), one_thread.begin(), one_thread.end()));
}

TEST(RowSample, EveryRowIsEquallyLikely) {
  // 20 rows, 5 drawn, over 4000 seeds: each row expects 1000 draws (sd about 27).
  std::vector<int> drawn(20, 0);
  for (std::uint64_t seed = 0; seed < 4000; ++seed) {
    for (std::size_t r : sample_rows(20, 5, seed)) ++drawn[r];
  }
  for (std::size_t r = 0; r < drawn.size(); ++r) EXPECT_NEAR(drawn[r], 1000, 130) << "row " << r;
}

}  // namespace
