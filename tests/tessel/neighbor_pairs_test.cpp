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
#include "index/row_locality.hpp"
#include "pairs/candidate_search.hpp"
#include "pairs/neighbor_selection.hpp"
#include "pairs/pair_pipeline.hpp"
#include "system/progress_report.hpp"
#include "support.hpp"

namespace {

using tessel::FloatMatrix;
using tessel::PairArray;
using test_support::mixture;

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

PairArray select(const FloatMatrix& X, const tessel::detail::Candidates& c, int n_neighbors) {
  const auto sig = tessel::detail::local_scales(c.knn_distances);
  return tessel::sample_neighbors_pair(X, tessel::scale_dist(c.knn_distances, sig, c.nbrs), c.nbrs, n_neighbors);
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

  const PairArray a = select(X, approx, n_neighbors), e = select(X, exact, n_neighbors);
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
  const PairArray pairs = select(X, c, 5);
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

// Selecting from candidate items alone, with the distances measured again
// by the index, keeps exactly the neighbours and scales that selecting from
// the search's own distances keeps, under every metric, with duplicated rows
// (zero distances, ties, a twin answering first) and any thread count.
class ItemSelection : public ::testing::TestWithParam<std::string> {};

TEST_P(ItemSelection, SameNeighboursAndScalesAsTheSearchDistances) {
  const std::string metric = GetParam();
  FloatMatrix X = mixture(3000, 9, 5, 3.0f, 21);
  if (metric == "hamming") {
    for (float& v : X.values()) v = v > 0.0f ? 1.0f : 0.0f;
  }
  for (std::size_t i = 0; i < 300; ++i) {  // every tenth row a copy of its predecessor
    const std::size_t row = 10 * i + 1;
    std::copy(X.row(row - 1).begin(), X.row(row - 1).end(), X.row(row).begin());
  }
  const int extra = 25, keep = 10;
  auto build = [&] { return tessel::detail::build_index(X, tessel::detail::parse_metric(metric), 7); };
  const auto cand = tessel::detail::query_candidates(build(), extra);
  const auto expected_scales = tessel::detail::local_scales(cand.knn_distances);
  const PairArray expected = select(X, cand, keep);
  for (const int threads : {1, 2}) {
    tessel::set_num_threads(threads);
    auto index = build();
    auto items = tessel::detail::query_candidate_items(index, extra);
    const auto got = tessel::detail::select_neighbors(std::move(index), std::move(items), keep);
    EXPECT_FALSE(index.index) << "the index is freed once the choices are made";
    tessel::set_num_threads(0);
    EXPECT_EQ(got.pair_neighbors, expected) << threads << " threads";
    EXPECT_EQ(got.local_scales, expected_scales) << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(Metrics, ItemSelection, ::testing::Values("euclidean", "manhattan", "angular", "hamming"));

TEST(ItemSelection, RefusesCountsItCannotServe) {
  const FloatMatrix X = mixture(200, 4, 2, 3.0f, 5);
  auto index = [&] { return tessel::detail::build_index(X, tessel::detail::Metric::euclidean, 1); };
  EXPECT_THROW(tessel::detail::query_candidate_items(index(), 5), std::invalid_argument);  // scales need 6
  EXPECT_THROW(tessel::detail::query_candidate_items(index(), 200), std::invalid_argument);
  auto items = [&] { return tessel::detail::query_candidate_items(index(), 8); };
  EXPECT_THROW(tessel::detail::select_neighbors(index(), items(), 9), std::invalid_argument);
  EXPECT_THROW(tessel::detail::select_neighbors(index(), items(), 0), std::invalid_argument);
  auto other = tessel::detail::build_index(mixture(150, 4, 2, 3.0f, 5), tessel::detail::Metric::euclidean, 1);
  EXPECT_THROW(tessel::detail::select_neighbors(std::move(other), items(), 4), std::invalid_argument);
}

TEST(ScaledSelection, DividesByBothScalesAndKeepsTheSmallestInIndexOrderOnTies) {
  // Four points with three candidates each; local scales 1, 4, 1, 2.
  const FloatMatrix knn(4, 3, {2, 1, 2, /**/ 1, 3, 1, /**/ 1, 1, 1, /**/ 2, 2, 2});
  const PairArray nbrs(4, 3, {1, 2, 3, /**/ 0, 3, 2, /**/ 0, 1, 3, /**/ 2, 1, 0});
  const std::vector<float> sig = {1.0f, 4.0f, 1.0f, 2.0f};
  const FloatMatrix scaled = tessel::scale_dist(knn, sig, nbrs);
  EXPECT_THAT(scaled.values(), ::testing::ElementsAre(1.0f, 1.0f, 2.0f,          //
                                                      0.25f, 1.125f, 0.25f,      //
                                                      1.0f, 0.25f, 0.5f,         //
                                                      2.0f, 0.5f, 2.0f));

  // Ties (point 0: candidates 1 and 2; point 3: candidates 2 and 0) keep the
  // index's order.
  const FloatMatrix X(4, 1);
  const PairArray pairs = tessel::sample_neighbors_pair(X, scaled, nbrs, 2);
  EXPECT_EQ(pairs, PairArray(8, 2, {0, 1, 0, 2, 1, 0, 1, 2, 2, 1, 2, 3, 3, 1, 3, 2}));

  EXPECT_THROW(tessel::scale_dist(knn, std::vector<float>{1.0f}, nbrs), std::invalid_argument);
  EXPECT_THROW(tessel::scale_dist(knn, sig, PairArray(4, 3, {1, 2, 9, 0, 3, 2, 0, 1, 3, 2, 1, 0})),
               std::invalid_argument);
  EXPECT_THROW(tessel::sample_neighbors_pair(X, scaled, nbrs, 4), std::invalid_argument);
}

TEST(LocalScale, MeanOfFourthToSixthCandidateFloored) {
  const FloatMatrix knn(2, 6, {0, 0, 0, 1, 2, 6, 0, 0, 0, 0, 0, 0});
  EXPECT_THAT(tessel::detail::local_scales(knn), ::testing::ElementsAre(3.0f, 1e-10f));
}

// ---------------------------------------------------------------------------
// generate_pair as a whole

// The process-wide random state and the thread count are put back after each test.
class GeneratePair : public ::testing::Test {
 protected:
  test_support::RandomState random_state{std::nullopt};
  test_support::ThreadCount threads;
};

TEST_F(GeneratePair, GroupedByPointWithTheRequestedCounts) {
  random_state.set(std::nullopt);
  const FloatMatrix X = mixture(300, 5, 3, 3.0f, 21);
  const tessel::Pairs p = tessel::generate_pair(X, 7, 3, 12, "euclidean", false);
  ASSERT_EQ(p.pair_neighbors.rows(), 300u * 7);
  ASSERT_EQ(p.pair_MN.rows(), 300u * 3);
  ASSERT_EQ(p.pair_FP.rows(), 300u * 12);
  for (std::size_t r = 0; r < p.pair_neighbors.rows(); ++r) {
    ASSERT_EQ(p.pair_neighbors(r, 0), static_cast<std::int32_t>(r / 7));
    ASSERT_NE(p.pair_neighbors(r, 1), static_cast<std::int32_t>(r / 7)) << "no duplicates in this data";
  }
}

TEST_F(GeneratePair, SeededRunsRepeatAndIgnoreTheThreadCount) {
  random_state.set(1234);
  const FloatMatrix X = mixture(800, 8, 4, 3.0f, 22);
  threads.set(1);
  const tessel::Pairs one = tessel::generate_pair(X, 10, 5, 20, "euclidean", false);
  threads.set(2);
  const tessel::Pairs two = tessel::generate_pair(X, 10, 5, 20, "euclidean", false);
  const tessel::Pairs again = tessel::generate_pair(X, 10, 5, 20, "euclidean", false);
  EXPECT_EQ(one.pair_neighbors, two.pair_neighbors);
  EXPECT_EQ(one.pair_MN, two.pair_MN);
  EXPECT_EQ(one.pair_FP, two.pair_FP);
  EXPECT_EQ(two.pair_neighbors, again.pair_neighbors);
  EXPECT_EQ(two.pair_MN, again.pair_MN);
  EXPECT_EQ(two.pair_FP, again.pair_FP);
}

TEST_F(GeneratePair, VerboseLinesInOrder) {
  random_state.set(3);
  const FloatMatrix X = mixture(100, 3, 2, 3.0f, 23);
  ::testing::internal::CaptureStdout();
  tessel::generate_pair(X, 5, 2, 10, "euclidean", true);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::HasSubstr("Found nearest neighbor\nCalculated sigma\nFound scaled dist\n"));
}

// A caller that owns X may lend it to the pair builder: X is empty while the
// index is searched (the index holds the rows) and comes back bit for bit,
// and the pairs are those of a run on a kept X. Hamming keeps its rows as
// bits, so there X is never let go.
class LentRows : public ::testing::TestWithParam<std::string> {
 protected:
  test_support::RandomState random_state{std::nullopt};
};

TEST_P(LentRows, ComeBackExactWithTheSamePairs) {
  const std::string metric = GetParam();
  random_state.set(77);
  FloatMatrix X = mixture(700, 6, 3, 3.0f, 31);
  if (metric == "hamming") {
    for (float& v : X.values()) v = v > 0.0f ? 1.0f : 0.0f;
  }
  const tessel::Pairs kept = tessel::generate_pair(X, 8, 4, 16, metric, false);
  FloatMatrix lent = X;
  std::vector<std::size_t> rows_while_searching;
  {
    const tessel::ProgressCallback watch = [&](std::string_view phase, double fraction) {
      if (phase == "neighbors" && fraction >= 0.2 && fraction < 1.0) rows_while_searching.push_back(lent.rows());
    };
    const tessel::detail::ProgressScope scope(watch);
    const tessel::Pairs p = tessel::detail::generate_pair_releasing(lent, &lent, 8, 4, 16, metric, false);
    EXPECT_EQ(p.pair_neighbors, kept.pair_neighbors);
    EXPECT_EQ(p.pair_MN, kept.pair_MN);
    EXPECT_EQ(p.pair_FP, kept.pair_FP);
    EXPECT_EQ(p.local_scales, kept.local_scales);
  }
  ASSERT_EQ(lent.rows(), X.rows());
  ASSERT_EQ(lent.cols(), X.cols());
  EXPECT_EQ(std::memcmp(lent.data(), X.data(), X.values().size() * sizeof(float)), 0);
  ASSERT_FALSE(rows_while_searching.empty());
  const std::size_t expected = metric == "hamming" ? X.rows() : 0;
  for (const std::size_t rows : rows_while_searching) EXPECT_EQ(rows, expected);
}

INSTANTIATE_TEST_SUITE_P(Metrics, LentRows, ::testing::Values("euclidean", "manhattan", "angular", "hamming"));

struct BadInput {
  const char* name;
  std::size_t n;
  int n_neighbors, n_FP;
  float poison;  // written at row 3, column 2 (counted from 1) unless 0
  const char* metric;
  const char* message;
};

class Refusals : public ::testing::TestWithParam<BadInput> {};

TEST_P(Refusals, RaiseNamingTheProblem) {
  const BadInput& c = GetParam();
  FloatMatrix X = mixture(c.n, 3, 2, 3.0f, 5);
  if (c.poison != 0.0f) X(2, 1) = c.poison;
  try {
    tessel::generate_pair(X, c.n_neighbors, 2, c.n_FP, c.metric, false);
    FAIL() << c.name << " accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message)) << c.name;
  } catch (const tessel::not_supported& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message)) << c.name;
  }
}

constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_value = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    BadInput, Refusals,
    ::testing::Values(BadInput{"fewer points than neighbours plus further points", 29, 10, 20, 0, "euclidean",
                               "at least 30"},
                      BadInput{"fewer than seven points", 6, 1, 1, 0, "euclidean", "at least 7"},
                      BadInput{"not a number", 50, 5, 10, nan_value, "euclidean", "not-a-number value at row 3, column 2"},
                      BadInput{"infinite", 50, 5, 10, -inf_value, "manhattan", "infinite value at row 3, column 2"},
                      BadInput{"no further points", 50, 5, 0, 0, "euclidean", "further points"},
                      BadInput{"unknown metric", 50, 5, 10, 0, "chebyshev", "Distance other than euclidean"}),
    [](const auto& info) {
      std::string s = info.param.name;
      std::replace_if(s.begin(), s.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
      return s;
    });

// ---------------------------------------------------------------------------
// End to end through the estimator

// Fraction of points whose nearest neighbour in the layout has their label.
double label_agreement(const FloatMatrix& Y, const std::vector<int>& labels) {
  std::size_t agree = 0;
  for (std::size_t i = 0; i < Y.rows(); ++i) {
    double best = std::numeric_limits<double>::infinity();
    std::size_t arg = i;
    for (std::size_t j = 0; j < Y.rows(); ++j) {
      if (j == i) continue;
      const double dx = Y(i, 0) - Y(j, 0), dy = Y(i, 1) - Y(j, 1);
      if (dx * dx + dy * dy < best) {
        best = dx * dx + dy * dy;
        arg = j;
      }
    }
    agree += labels[arg] == labels[i];
  }
  return static_cast<double>(agree) / static_cast<double>(Y.rows());
}

TEST(EndToEnd, SeededFitKeepsWellSeparatedClustersApart) {
  std::vector<int> labels;
  const FloatMatrix X = mixture(1000, 20, 5, 6.0f, 31, &labels);
  tessel::Params p;
  p.random_state = 7;
  tessel::Tessel estimator(p);
  const FloatMatrix Y = estimator.embed(X);
  ASSERT_EQ(Y.rows(), 1000u);
  // Chance agreement with 5 equal clusters is 0.2.
  EXPECT_GT(label_agreement(Y, labels), 0.95);
}

TEST(EndToEnd, SamplePairsThenFitOnWideData) {
  std::vector<int> labels;
  const FloatMatrix X = mixture(400, 150, 4, 3.0f, 32, &labels);  // wide: reduced by the truncated SVD
  tessel::Params p;
  p.random_state = 8;
  tessel::Tessel estimator(p);
  estimator.sample_pairs(X);
  ASSERT_TRUE(estimator.pair_neighbors.has_value());
  EXPECT_EQ(estimator.pair_neighbors->rows(), 400u * 10);
  EXPECT_EQ(estimator.pair_FP->rows(), 400u * 20);
  const PairArray stored = *estimator.pair_neighbors;
  const FloatMatrix Y = estimator.embed(X);
  EXPECT_EQ(*estimator.pair_neighbors, stored) << "the fit reuses the sampled pairs";
  EXPECT_GT(label_agreement(Y, labels), 0.9);
}

}  // namespace
