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
#include "pairs/neighbor_selection.hpp"
#include "scaled_selection.hpp"
#include "support.hpp"

namespace {

using tessel::FloatMatrix;
using tessel::PairArray;
using test_support::mixture;
using test_support::scaled_selection;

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
  const PairArray expected = scaled_selection(X, cand, keep);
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

}  // namespace
