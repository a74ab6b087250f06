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


#include "index/annoy_index.hpp"
#include "pairs/candidate_search.hpp"
#include "scaled_selection.hpp"
#include "support.hpp"

namespace {

using tessel::FloatMatrix;
using tessel::PairArray;
using test_support::mixture;
using test_support::scaled_selection;

// Brute-force distance under the index's metrics.
double reference_distance(std::span<const float> a, std::span<const float> b, const std::string& metric) {
  double s = 0, na = 0, nb = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const double x = a[k], y = b[k];
    if (metric == "euclidean") s += (x - y) * (x - y);
    if (metric == "manhattan") s += std::abs(x - y);
    if (metric == "angular") {
      s += x * y;
      na += x * x;
      nb += y * y;
    }
  }
  if (metric == "euclidean") return std::sqrt(s);
  if (metric == "angular") return std::sqrt(std::max(0.0, 2.0 - 2.0 * s / std::sqrt(na * nb)));
  return s;
}

// Exact candidates: the `extra` nearest other points of every point.
tessel::detail::Candidates brute_force(const FloatMatrix& X, int extra, const std::string& metric) {
  const std::size_t n = X.rows(), k = static_cast<std::size_t>(extra);
  tessel::detail::Candidates out{PairArray(n, k), FloatMatrix(n, k)};
  std::vector<std::pair<double, std::int32_t>> all;
  for (std::size_t i = 0; i < n; ++i) {
    all.clear();
    for (std::size_t j = 0; j < n; ++j)
      if (j != i) all.emplace_back(reference_distance(X.row(i), X.row(j), metric), static_cast<std::int32_t>(j));
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
    for (std::size_t j = 0; j < k; ++j) {
      out.nbrs(i, j) = all[j].second;
      out.knn_distances(i, j) = static_cast<float>(all[j].first);
    }
  }
  return out;
}

class AgainstBruteForce : public ::testing::TestWithParam<std::string> {};

// The approximate search, pushed through the scaled-distance rule, keeps
// nearly the same neighbours as exact search does. A search that returned
// random or badly ordered candidates scores far below the thresholds.
TEST_P(AgainstBruteForce, SelectedNeighboursAgreeForMostPoints) {
  const std::string metric = GetParam();
  const int n_neighbors = 10, extra = n_neighbors + 50;
  const FloatMatrix X = mixture(1500, 12, 6, 3.0f, 11);
  const auto approx = tessel::detail::find_candidates(X, extra, metric, 5);
  const auto exact = brute_force(X, extra, metric);

  for (std::size_t i = 0; i < X.rows(); ++i) {
    for (std::size_t j = 0; j < static_cast<std::size_t>(extra); ++j) {
      const std::int32_t other = approx.nbrs(i, j);
      ASSERT_NE(other, static_cast<std::int32_t>(i)) << "distinct points never list themselves";
      ASSERT_NEAR(approx.knn_distances(i, j),
                  reference_distance(X.row(i), X.row(static_cast<std::size_t>(other)), metric),
                  1e-4 * (1.0 + exact.knn_distances(i, j)));
      if (j > 0) {
        ASSERT_LE(approx.knn_distances(i, j - 1), approx.knn_distances(i, j) + 1e-6f) << "nearest first";
      }
    }
  }

  const PairArray a = scaled_selection(X, approx, n_neighbors), e = scaled_selection(X, exact, n_neighbors);
  std::size_t shared = 0, points_mostly_right = 0;
  for (std::size_t i = 0; i < X.rows(); ++i) {
    std::set<std::int32_t> want;
    for (int j = 0; j < n_neighbors; ++j) want.insert(e(i * n_neighbors + static_cast<std::size_t>(j), 1));
    std::size_t hit = 0;
    for (int j = 0; j < n_neighbors; ++j) hit += want.count(a(i * n_neighbors + static_cast<std::size_t>(j), 1));
    shared += hit;
    points_mostly_right += hit >= 8;
  }
  const double recall = static_cast<double>(shared) / static_cast<double>(X.rows() * n_neighbors);
  EXPECT_GT(recall, 0.95) << metric;
  EXPECT_GT(static_cast<double>(points_mostly_right) / static_cast<double>(X.rows()), 0.95) << metric;
}

INSTANTIATE_TEST_SUITE_P(Metrics, AgainstBruteForce, ::testing::Values("euclidean", "manhattan", "angular"));

TEST(Candidates, FirstAnswerDroppedEvenWhenItIsAnIdenticalTwin) {
  FloatMatrix X = mixture(40, 3, 2, 4.0f, 3);
  for (std::size_t k = 0; k < X.cols(); ++k) X(1, k) = X(0, k);  // row 1 is row 0's twin
  const auto c = tessel::detail::find_candidates(X, 20, "euclidean", 1);
  const auto row0 = c.nbrs.row(0), row1 = c.nbrs.row(1);
  // Point 0 answers itself first (ties go to the lower index) and keeps its twin.
  EXPECT_EQ(row0[0], 1);
  EXPECT_EQ(std::count(row0.begin(), row0.end(), 0), 0);
  // Point 1 is answered by its twin 0 first, which is dropped: 1 stays among
  // its own candidates at distance 0 and is selected as its first neighbour.
  EXPECT_EQ(row1[0], 1);
  EXPECT_EQ(c.knn_distances(1, 0), 0.0f);
  EXPECT_EQ(std::count(row1.begin(), row1.end(), 0), 0);
  const PairArray pairs = scaled_selection(X, c, 5);
  EXPECT_EQ(pairs(5, 0), 1);
  EXPECT_EQ(pairs(5, 1), 1);
}

TEST(Candidates, SmallDataListsAllOtherPoints) {
  const FloatMatrix X = mixture(20, 4, 3, 2.0f, 9);  // fewer than n_neighbors + 51 points
  const auto c = tessel::detail::find_candidates(X, 19, "euclidean", 2);
  ASSERT_EQ(c.nbrs.cols(), 19u);
  for (std::size_t i = 0; i < X.rows(); ++i) {
    std::vector<std::int32_t> row(c.nbrs.row(i).begin(), c.nbrs.row(i).end());
    row.push_back(static_cast<std::int32_t>(i));
    std::sort(row.begin(), row.end());
    std::vector<std::int32_t> all(20);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(row, all) << "point " << i;
  }
}

TEST(Candidates, HammingCountsDifferingPositionsAcrossWordBoundaries) {
  tessel::Rng rng(4);
  FloatMatrix X(60, 70);  // 70 columns: two packed words per row
  for (float& v : X.values()) v = rng.uniform(3) == 0 ? 1.0f : 0.0f;
  const auto c = tessel::detail::find_candidates(X, 30, "hamming", 3);
  for (std::size_t i = 0; i < X.rows(); ++i) {
    for (std::size_t j = 0; j < 30; ++j) {
      const auto other = static_cast<std::size_t>(c.nbrs(i, j));
      int differ = 0;
      for (std::size_t k = 0; k < X.cols(); ++k) differ += X(i, k) != X(other, k);
      ASSERT_EQ(c.knn_distances(i, j), static_cast<float>(differ)) << i << " vs " << other;
      if (j > 0) {
        ASSERT_LE(c.knn_distances(i, j - 1), c.knn_distances(i, j));
      }
    }
  }
}

// Far-apart clusters of 11 points each: every point's 10 nearest points are
// the rest of its cluster, so any numbering of the items must give that
// answer, with the same distances and (no ties) in the same order.
TEST(ItemOrder, LocalityOrderGivesRowOrderCandidatesWhereTheAnswerIsUnambiguous) {
  std::vector<int> labels;
  const FloatMatrix X = mixture(330, 6, 30, 100.0f, 51, &labels);
  for (const std::string metric : {"euclidean", "manhattan", "angular"}) {
    const auto rows = tessel::detail::find_candidates(X, 10, metric, 9, tessel::detail::ItemOrder::rows);
    const auto local = tessel::detail::find_candidates(X, 10, metric, 9, tessel::detail::ItemOrder::locality);
    EXPECT_EQ(local.nbrs, rows.nbrs) << metric;
    EXPECT_EQ(local.knn_distances.values(), rows.knn_distances.values()) << metric;
    for (std::size_t i = 0; i < X.rows(); ++i) {
      for (const std::int32_t other : local.nbrs.row(i)) {
        ASSERT_EQ(labels[static_cast<std::size_t>(other)], labels[i]) << metric << ", point " << i;
      }
    }
  }
}

// The queries run in blocks, each split in runs among the threads: every
// point still gets the index's own answer for its item, with the index's
// distances, and the caller hears of each block in order, the last at 1.
TEST(Queries, BlocksOfQueriesGiveTheIndexAnswerForEveryPoint) {
  const FloatMatrix X = mixture(5000, 6, 8, 3.0f, 61);
  const auto index = tessel::detail::build_index(X, tessel::detail::Metric::euclidean, 4);
  const int extra = 12;
  std::vector<double> reports;
  tessel::set_num_threads(2);
  const auto got = tessel::detail::query_candidates(index, extra, [&](double done) { reports.push_back(done); });
  tessel::set_num_threads(0);

  ASSERT_GE(reports.size(), 2u);
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  EXPECT_GT(reports.front(), 0.0);
  EXPECT_EQ(reports.back(), 1.0);
  std::vector<std::int32_t> found;
  std::vector<float> distances;
  for (std::size_t item = 0; item < X.rows(); ++item) {
    index.index->search(static_cast<std::int32_t>(item), extra + 1, found, distances);
    const auto row = static_cast<std::size_t>(index.row_of_item[item]);
    for (std::size_t j = 0; j < static_cast<std::size_t>(extra); ++j) {
      ASSERT_EQ(got.nbrs(row, j), index.row_of_item[static_cast<std::size_t>(found[j + 1])]) << "row " << row;
      ASSERT_EQ(got.knn_distances(row, j), distances[j + 1]) << "row " << row;
    }
  }
}

TEST(LocalScale, MeanOfFourthToSixthCandidateFloored) {
  const FloatMatrix knn(2, 6, {0, 0, 0, 1, 2, 6, 0, 0, 0, 0, 0, 0});
  EXPECT_THAT(tessel::detail::local_scales(knn), ::testing::ElementsAre(3.0f, 1e-10f));
}

}  // namespace
