// The adapter around Annoy's index: its refusals, its fast search against
// Annoy's own answer, and seeded trees that ignore the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <thread>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <tessel/tessel.hpp>

#include "index/annoy_index.hpp"
#include "pairs/candidate_search.hpp"
#include "support.hpp"

namespace {

using tessel::FloatMatrix;
using test_support::mixture;

TEST(AnnoyAdapter, ShortAnswerAndUnknownMetricAreErrors) {
  tessel::detail::AnnoyIndex index("euclidean", 2);
  const float rows[5][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 2}};
  for (int i = 0; i < 5; ++i) index.add_item(i, rows[i]);
  index.build(20);
  std::vector<std::int32_t> out;
  EXPECT_THROW(index.nearest(0, 6, out), std::runtime_error);
  index.nearest(0, 5, out);
  EXPECT_EQ(out.size(), 5u);
  EXPECT_THROW(index.add_item(5, std::vector<float>{1.0f}), std::invalid_argument);
  EXPECT_THROW(tessel::detail::AnnoyIndex(tessel::detail::Metric::hamming, 0), std::invalid_argument);

  try {
    tessel::detail::AnnoyIndex bad("cosine", 2);
    FAIL() << "cosine accepted";
  } catch (const tessel::not_supported& e) {
    EXPECT_STREQ(e.what(), "Distance other than euclidean, manhattan,angular or hamming is not supported");
  }
}

// The fast search must give Annoy's own answer, alone and two at a time: the
// same items in the same order, and the distances Annoy measures between two
// items, bit for bit (also when measured for many items at once). Many
// identical rows make Annoy fall back to random splits and produce ties.
// Euclidean distances are measured several items at a time over blocks of
// columns, so widths that leave a partial block (13) or have only one (3)
// are checked too.
class SearchMatchesAnnoy : public ::testing::TestWithParam<std::tuple<std::string, int>> {};

TEST_P(SearchMatchesAnnoy, SameItemsAndDistancesForEveryItem) {
  const auto& [metric, width] = GetParam();
  FloatMatrix X = mixture(1200, static_cast<std::size_t>(width), 5, 3.0f, 41);
  if (metric == "hamming") {
    for (float& v : X.values()) v = v > 0.5f ? 1.0f : 0.0f;
  }
  for (std::size_t i = 1000; i < 1200; ++i) {  // 200 copies of a few rows
    for (std::size_t c = 0; c < X.cols(); ++c) X(i, c) = X(i % 7, c);
  }
  tessel::detail::AnnoyIndex index(metric, static_cast<int>(X.cols()));
  index.set_seed(17);
  for (std::size_t i = 0; i < X.rows(); ++i) index.add_item(static_cast<std::int32_t>(i), X.row(i));
  index.build(tessel::detail::neighbor_trees);
  std::vector<std::int32_t> want, got, want_other, got_other;
  std::vector<float> distances, distances_other;
  const auto rows = static_cast<std::int32_t>(X.rows());
  auto expect_answer = [&](std::int32_t item, std::size_t count, const std::vector<std::int32_t>& wanted,
                           const std::vector<std::int32_t>& found, const std::vector<float>& d, const char* how) {
    ASSERT_EQ(found, wanted) << metric << ", item " << item << ", count " << count << ", " << how;
    ASSERT_EQ(d.size(), found.size());
    std::vector<float> batch(found.size());
    index.distances(item, found, batch.data());
    for (std::size_t j = 0; j < found.size(); ++j) {
      ASSERT_EQ(d[j], index.distance(item, found[j])) << metric << ", item " << item << ", answer " << j << ", " << how;
      ASSERT_EQ(batch[j], d[j]) << metric << ", item " << item << ", answer " << j << ", measured together";
    }
  };
  for (const std::size_t count : {std::size_t{61}, std::size_t{5}}) {
    for (std::int32_t item = 0; item < rows; ++item) {
      index.nearest(item, count, want);
      index.search(item, count, got, distances);
      expect_answer(item, count, want, got, distances, "alone");
      // Two at a time, with an item of another part of the table (or, for
      // every tenth, the same item twice): each gets the answer it gets alone.
      const std::int32_t other = item % 10 == 0 ? item : (item + 601) % rows;
      index.nearest(other, count, want_other);
      index.search_two(item, other, count, got, distances, got_other, distances_other);
      expect_answer(item, count, want, got, distances, "first of two");
      expect_answer(other, count, want_other, got_other, distances_other, "second of two");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Metrics, SearchMatchesAnnoy,
                         ::testing::Values(std::tuple<std::string, int>{"euclidean", 24},
                                           std::tuple<std::string, int>{"euclidean", 13},
                                           std::tuple<std::string, int>{"euclidean", 3},
                                           std::tuple<std::string, int>{"manhattan", 24},
                                           std::tuple<std::string, int>{"angular", 24},
                                           std::tuple<std::string, int>{"hamming", 70}));

// A search knows the items it has seen by a per-thread bit per item, set as
// it goes and cleared as it ends. Two far-apart groups: the first search
// marks items of the first, the next 65,534 stay in the second, and searches
// in the first group after them must still give Annoy's answer (a bit left
// set would drop its item from a later search as a repeat).
TEST(SearchRestart, AnswersStayRightAfterManySearchesOnOneThread) {
  const std::size_t half = 1000;
  FloatMatrix X = mixture(2 * half, 8, 1, 1.0f, 5);
  for (std::size_t i = half; i < 2 * half; ++i) X(i, 0) += 1000.0f;
  tessel::detail::AnnoyIndex index("euclidean", 8);
  index.set_seed(3);
  for (std::size_t i = 0; i < X.rows(); ++i) index.add_item(static_cast<std::int32_t>(i), X.row(i));
  index.build(tessel::detail::neighbor_trees);
  std::vector<std::string> wrong;
  std::thread([&] {
    std::vector<std::int32_t> want, got;
    std::vector<float> distances;
    auto check = [&](std::int32_t item, int k) {
      const std::string where = "search " + std::to_string(k) + ", item " + std::to_string(item);
      try {  // a short answer is refused with an exception, which must not end the thread
        index.search(item, 5, got, distances);
        index.nearest(item, 5, want);
        if (got != want) wrong.push_back(where);
      } catch (const std::exception& e) {
        wrong.push_back(where + ": " + e.what());
      }
    };
    check(0, 0);
    for (int k = 1; k < 65535; ++k) index.search(static_cast<std::int32_t>(half + k % half), 5, got, distances);
    for (int k = 65535; k < 65545; ++k) check(static_cast<std::int32_t>(k % 10), k);
  }).join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " answers differ, first: " << wrong.front();
}

// Adding all items at once, on every thread, must make the index that adding
// them one by one makes: the same trees from the same seed and the same
// distances, under every metric (Hamming packs its bits per item). A row
// number outside the table, or rows of another width, are refused.
TEST(IndexBuild, ItemsAddedAtOnceMakeTheIndexOfItemsAddedOneByOne) {
  FloatMatrix X = mixture(3000, 12, 4, 2.0f, 31);
  std::vector<std::int32_t> row_of(X.rows());
  for (std::size_t i = 0; i < row_of.size(); ++i) row_of[i] = static_cast<std::int32_t>((i * 7 + 3) % X.rows());
  for (const std::string metric : {"euclidean", "angular", "manhattan", "hamming"}) {
    FloatMatrix rows = X;
    if (metric == "hamming") {
      for (float& v : rows.values()) v = v > 0.5f ? 1.0f : 0.0f;
    }
    tessel::detail::AnnoyIndex one_by_one(metric, 12), at_once(metric, 12);
    for (std::size_t i = 0; i < rows.rows(); ++i) {
      one_by_one.add_item(static_cast<std::int32_t>(i), rows.row(static_cast<std::size_t>(row_of[i])));
    }
    {
      test_support::ThreadCount threads(2);
      at_once.add_rows(rows, row_of);
    }
    for (tessel::detail::AnnoyIndex* index : {&one_by_one, &at_once}) {
      index->set_seed(8);
      index->build(tessel::detail::neighbor_trees);
    }
    tessel::SearchTrees want, got;
    one_by_one.export_trees(want);
    at_once.export_trees(got);
    EXPECT_TRUE(got == want) << metric;
    for (std::int32_t i = 0; i < 3000; i += 97) {
      ASSERT_EQ(at_once.distance(i, 2999 - i), one_by_one.distance(i, 2999 - i)) << metric << ", item " << i;
    }
  }
  tessel::detail::AnnoyIndex index("euclidean", 12);
  row_of[1234] = 3000;
  EXPECT_THROW(index.add_rows(X, row_of), std::invalid_argument);
  row_of[1234] = -1;
  EXPECT_THROW(index.add_rows(X, row_of), std::invalid_argument);
  tessel::detail::AnnoyIndex narrow("euclidean", 11);
  EXPECT_THROW(narrow.add_rows(X, std::vector<std::int32_t>{0, 1}), std::invalid_argument);
}

// Trees are built side by side, each from its own generator, so a seed fixes
// the index whatever the thread count. Unstructured 30-dimensional data keeps
// the approximate answer far from the exact one, so different trees would show:
// another seed does change it.
TEST(IndexBuild, SeededTreesIgnoreTheThreadCount) {
  tessel::Rng rng(53);
  FloatMatrix X(3000, 30);
  for (float& v : X.values()) v = static_cast<float>(rng.uniform01());
  for (std::size_t i = 2500; i < X.rows(); ++i) {  // copies force random splits
    for (std::size_t c = 0; c < X.cols(); ++c) X(i, c) = X(i % 11, c);
  }
  for (const std::string metric : {"euclidean", "angular", "manhattan"}) {
    test_support::ThreadCount threads(1);
    const auto one = tessel::detail::find_candidates(X, 15, metric, 77);
    threads.set(2);
    const auto two = tessel::detail::find_candidates(X, 15, metric, 77);
    const auto other_seed = tessel::detail::find_candidates(X, 15, metric, 78);
    EXPECT_EQ(one.nbrs, two.nbrs) << metric;
    EXPECT_EQ(one.knn_distances.values(), two.knn_distances.values()) << metric;
    EXPECT_NE(one.nbrs, other_seed.nbrs) << metric << ": the test cannot tell trees apart";
  }
}

}  // namespace

// Finished trees are reported on the calling thread only, in increasing
// fractions; a report that throws stops the build and reaches the caller.
TEST(IndexBuild, TreeReportsOnTheCallingThreadCanStopTheBuild) {
  const FloatMatrix X = mixture(3000, 16, 5, 3.0f, 42);
  auto filled = [&] {
    auto index = std::make_unique<tessel::detail::AnnoyIndex>("euclidean", static_cast<int>(X.cols()));
    index->set_seed(5);
    for (std::size_t i = 0; i < X.rows(); ++i) index->add_item(static_cast<std::int32_t>(i), X.row(i));
    return index;
  };
  tessel::set_num_threads(2);
  std::vector<double> done;
  std::vector<std::thread::id> threads;
  filled()->build(tessel::detail::neighbor_trees, [&](double f) {
    done.push_back(f);
    threads.push_back(std::this_thread::get_id());
  });
  struct Stop {};
  EXPECT_THROW(filled()->build(tessel::detail::neighbor_trees, [](double) { throw Stop{}; }), Stop);
  tessel::set_num_threads(0);
  ASSERT_FALSE(done.empty());
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
  EXPECT_GT(done.front(), 0.0);
  EXPECT_LE(done.back(), 1.0);
  for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}
