#include "model/transform.hpp"

#include <tessel/model.hpp>
#include <tessel/tessel.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>
#include <unistd.h>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "index/annoy_index.hpp"
#include "model_fixtures.hpp"
#include "support.hpp"

namespace {

using model_fixtures::mixture;
using tessel::FloatMatrix;
using tessel::Model;
using tessel::Preprocessing;
using tessel::detail::Placement;

FloatMatrix rows_of(const FloatMatrix& X, std::size_t begin, std::size_t end) {
  FloatMatrix out(end - begin, X.cols());
  std::copy(X.data() + begin * X.cols(), X.data() + end * X.cols(), out.data());
  return out;
}

class ThreadReset : public ::testing::Test {
 protected:
  test_support::ThreadCount threads;
};

// ---------------------------------------------------------------------------
// Stored preparation

// Normalisation is blind to a shift of the whole table, so rows shifted by 50
// and prepared from their own range would come out exactly as the fitted rows
// did. Prepared with the fit's record they must stay 50 / highest away, and
// the fitted rows themselves must come out bit for bit as the fit prepared them.
TEST(StoredPreparation, NormalisationUsesTheFitsRangeAndMeans) {
  const FloatMatrix X = mixture(300, 6, 4, 5.0f, 1);
  const tessel::Tessel fit = model_fixtures::fitted(X);
  const Model& model = *fit.model_;
  const Preprocessing& record = model.preprocessing;
  ASSERT_EQ(record.kind, Preprocessing::Kind::normalise);
  EXPECT_EQ(record.lowest, *std::min_element(X.values().begin(), X.values().end()));

  EXPECT_EQ(record.apply(X), model.rows);

  FloatMatrix shifted = X;
  for (float& v : shifted.values()) v += 50.0f;
  const FloatMatrix moved = record.apply(shifted);
  FloatMatrix renormalised = shifted;
  tessel::preprocess(renormalised, "euclidean", true, 0, false);
  EXPECT_EQ(renormalised.cols(), moved.cols());
  const double expected = 50.0 / record.highest;
  for (std::size_t i = 0; i < X.rows(); ++i) {
    for (std::size_t c = 0; c < X.cols(); ++c) {
      ASSERT_NEAR(moved(i, c) - model.rows(i, c), expected, 1e-4 * expected) << i << ", " << c;
    }
  }
  EXPECT_NEAR(renormalised(0, 0), model.rows(0, 0), 1e-5);  // what recomputing would have given

  // A single row has no range of its own; with the record it needs none.
  const FloatMatrix one = record.apply(rows_of(X, 7, 8));
  EXPECT_EQ(one, rows_of(model.rows, 7, 8));
}

// Wide data: the new rows are centred with the fit's column means and
// projected on the fit's singular vectors (checked against a double-precision
// product), and the fitted rows come back close to their fitted scores.
TEST(StoredPreparation, ReductionUsesTheFitsMeansAndComponents) {
  const FloatMatrix X = mixture(160, 120, 4, 3.0f, 2);
  const tessel::Tessel fit = model_fixtures::fitted(X);
  const Model& model = *fit.model_;
  const Preprocessing& record = model.preprocessing;
  ASSERT_EQ(record.kind, Preprocessing::Kind::reduce);
  ASSERT_EQ(record.components.rows(), 120u);
  ASSERT_EQ(record.components.cols(), 100u);
  ASSERT_EQ(model.rows.cols(), 100u);
  for (std::size_t c = 0; c < 120; c += 17) {
    double mean = 0;
    for (std::size_t i = 0; i < X.rows(); ++i) mean += X(i, c);
    EXPECT_NEAR(record.means[c], mean / X.rows(), 1e-5) << c;
  }

  const FloatMatrix again = record.apply(X);
  for (std::size_t i = 0; i < X.rows(); ++i)
    for (std::size_t j = 0; j < 100; ++j) ASSERT_NEAR(again(i, j), model.rows(i, j), 2e-4) << i << ", " << j;

  FloatMatrix fresh = mixture(5, 120, 2, 9.0f, 99, 4.0f);
  const FloatMatrix projected = record.apply(fresh);
  for (std::size_t i = 0; i < fresh.rows(); ++i) {
    for (std::size_t j = 0; j < 100; j += 9) {
      double s = 0;
      for (std::size_t c = 0; c < 120; ++c)
        s += (static_cast<double>(fresh(i, c)) - record.means[c]) * record.components(c, j);
      ASSERT_NEAR(projected(i, j), s, 1e-4 * (1 + std::abs(s))) << i << ", " << j;
    }
  }
}

TEST(StoredPreparation, RefusesRowsThatCannotBePrepared) {
  const tessel::Tessel fit = model_fixtures::fitted(mixture(120, 5, 3, 4.0f, 3));
  const Preprocessing& record = fit.model_->preprocessing;
  try {
    record.apply(FloatMatrix(2, 4));
    FAIL() << "four columns accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("4 columns; the fitted data had 5"));
  }
  FloatMatrix bad(3, 5);
  bad(2, 1) = std::numeric_limits<float>::quiet_NaN();
  try {
    record.apply(bad);
    FAIL() << "not-a-number accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("row 3, column 2"));
  }
}

// ---------------------------------------------------------------------------
// Row search

// Searching around a row gives what searching around the item holding that
// row gives: the same items in the same order, the same distances.
class RowSearch : public ::testing::TestWithParam<std::string> {};

TEST_P(RowSearch, AnItemsRowFindsWhatTheItemFinds) {
  const std::string metric = GetParam();
  FloatMatrix X = mixture(500, metric == "hamming" ? 70 : 12, 5, 3.0f, 4);
  if (metric == "hamming") {
    for (float& v : X.values()) v = v > 0.5f ? 1.0f : 0.0f;
  }
  tessel::detail::AnnoyIndex index(metric, static_cast<int>(X.cols()));
  index.set_seed(5);
  for (std::size_t i = 0; i < X.rows(); ++i) index.add_item(static_cast<std::int32_t>(i), X.row(i));
  index.build(tessel::detail::neighbor_trees);
  std::vector<std::int32_t> by_item, by_row;
  std::vector<float> d_item, d_row;
  for (std::int32_t item = 0; item < 500; item += 3) {
    index.search(item, 40, by_item, d_item);
    index.search_row(X.row(static_cast<std::size_t>(item)), 40, by_row, d_row);
    ASSERT_EQ(by_row, by_item) << metric << ", item " << item;
    ASSERT_EQ(d_row, d_item) << metric << ", item " << item;
  }
  EXPECT_THROW(index.search_row(std::vector<float>(X.cols() + 1), 5, by_row, d_row), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Metrics, RowSearch, ::testing::Values("euclidean", "manhattan", "angular", "hamming"));

// ---------------------------------------------------------------------------
// Neighbours and start positions

// The selection rule, checked on its own: for every new row the kept fitted
// rows are the candidates with the smallest d^2 / sig_new / sig_fitted, where
// the candidates come from the index and sig_new is the mean distance to the
// 4th to 6th of them; the start is the mean of their layout positions.
TEST(PlaceStart, KeepsTheSmallestScaledDistancesAndStartsAtTheirMean) {
  const FloatMatrix X = mixture(400, 6, 5, 5.0f, 5);
  const tessel::Tessel fit = model_fixtures::fitted(X);
  const Model& model = *fit.model_;
  const auto index = tessel::detail::build_placement_index(model);
  const FloatMatrix fresh = mixture(60, 6, 5, 5.0f, 5, 0.3f);  // same centres, other noise
  const Placement placed = tessel::detail::place_start(model, index, fresh);
  ASSERT_EQ(placed.start.rows(), 60u);
  ASSERT_EQ(placed.start.cols(), 2u);
  ASSERT_EQ(placed.pair_neighbors.rows(), 600u);

  const FloatMatrix prepared = model.preprocessing.apply(fresh);
  std::vector<std::int32_t> items;
  std::vector<float> d;
  for (std::size_t i = 0; i < fresh.rows(); ++i) {
    index.index.index->search_row(prepared.row(i), 10 + tessel::detail::placement_extra, items, d);
    const float sig = std::max((d[3] + d[4] + d[5]) / 3.0f, 1e-10f);
    std::vector<std::pair<float, std::int32_t>> scored;
    for (std::size_t j = 0; j < items.size(); ++j) {
      const std::int32_t row = index.index.row_of_item[static_cast<std::size_t>(items[j])];
      scored.emplace_back(d[j] * d[j] / sig / model.local_scales[static_cast<std::size_t>(row)], row);
    }
    std::stable_sort(scored.begin(), scored.end(), [](auto a, auto b) { return a.first < b.first; });
    double sx = 0, sy = 0;
    for (std::size_t j = 0; j < 10; ++j) {
      ASSERT_EQ(placed.pair_neighbors(i * 10 + j, 0), static_cast<std::int32_t>(i));
      ASSERT_EQ(placed.pair_neighbors(i * 10 + j, 1), scored[j].second) << "row " << i << ", neighbour " << j;
      sx += model.embedding(static_cast<std::size_t>(scored[j].second), 0);
      sy += model.embedding(static_cast<std::size_t>(scored[j].second), 1);
    }
    EXPECT_EQ(placed.start(i, 0), static_cast<float>(sx / 10));
    EXPECT_EQ(placed.start(i, 1), static_cast<float>(sy / 10));
  }
}

// Fitted rows placed again find themselves first (distance 0) and otherwise
// mostly the neighbours the fit chose for them, so they start near the mean
// position of the fit's own neighbours.
class FittedRowsPlaced : public ::testing::TestWithParam<int> {};

TEST_P(FittedRowsPlaced, LandNearTheirOwnNeighboursMean) {
  const auto cases = model_fixtures::preparation_cases();
  const auto& c = cases[static_cast<std::size_t>(GetParam())];
  const tessel::Tessel fit = model_fixtures::fitted(c.X, c.distance);
  const Model& model = *fit.model_;
  const Placement placed = tessel::detail::place_start(model, tessel::detail::build_placement_index(model), c.X);
  const std::size_t n = c.X.rows(), k = 10;
  const tessel::PairArray& own = *fit.pair_neighbors;

  float lo[2] = {model.embedding(0, 0), model.embedding(0, 1)}, hi[2] = {lo[0], lo[1]};
  for (std::size_t i = 0; i < n; ++i) {
    for (int a = 0; a < 2; ++a) {
      lo[a] = std::min(lo[a], model.embedding(i, a));
      hi[a] = std::max(hi[a], model.embedding(i, a));
    }
  }
  const double extent = std::max(hi[0] - lo[0], hi[1] - lo[1]);
  std::size_t self_first = 0, shared = 0;
  std::vector<double> off;
  for (std::size_t i = 0; i < n; ++i) {
    // Hamming rows may have exact twins, which are at distance 0 as well.
    const auto first = static_cast<std::size_t>(placed.pair_neighbors(i * k, 1));
    if (first == i ||
        std::equal(c.X.row(first).begin(), c.X.row(first).end(), c.X.row(i).begin())) {
      ++self_first;
    }
    std::set<std::int32_t> mine{static_cast<std::int32_t>(i)};
    double mx = 0, my = 0;
    for (std::size_t j = 0; j < k; ++j) {
      const std::int32_t p = own(i * k + j, 1);
      mine.insert(p);
      mx += model.embedding(static_cast<std::size_t>(p), 0);
      my += model.embedding(static_cast<std::size_t>(p), 1);
    }
    for (std::size_t j = 0; j < k; ++j) shared += mine.count(placed.pair_neighbors(i * k + j, 1));
    off.push_back(std::hypot(placed.start(i, 0) - mx / k, placed.start(i, 1) - my / k) / extent);
  }
  std::nth_element(off.begin(), off.begin() + static_cast<std::ptrdiff_t>(n / 2), off.end());
  EXPECT_EQ(self_first, n) << c.name;
  EXPECT_GT(static_cast<double>(shared) / static_cast<double>(n * k), 0.8) << c.name;
  EXPECT_LT(off[n / 2], 0.02) << c.name << ": median offset relative to the layout's extent";
}

INSTANTIATE_TEST_SUITE_P(Preparations, FittedRowsPlaced, ::testing::Values(0, 1, 2),
                         [](const auto& info) {
                           return model_fixtures::preparation_cases()[static_cast<std::size_t>(info.param)].name;
                         });

// The answer for a row depends only on that row and the model: one call, the
// rows in uneven blocks, other thread counts and a second index built for the
// same model all agree bit for bit.
TEST_F(ThreadReset, PlacementIgnoresThreadsBlocksAndIndexRebuilds) {
  const FloatMatrix X = mixture(500, 7, 6, 5.0f, 6);
  const tessel::Tessel fit = model_fixtures::fitted(X);
  const Model& model = *fit.model_;
  const FloatMatrix fresh = mixture(230, 7, 6, 5.0f, 6, 0.2f);

  tessel::set_num_threads(1);
  const auto index = tessel::detail::build_placement_index(model);
  const Placement whole = tessel::detail::place_start(model, index, fresh);

  tessel::set_num_threads(3);
  const auto rebuilt = tessel::detail::build_placement_index(model);
  const Placement threaded = tessel::detail::place_start(model, rebuilt, fresh);
  EXPECT_EQ(threaded.start, whole.start);
  EXPECT_EQ(threaded.pair_neighbors, whole.pair_neighbors);

  const std::size_t cuts[] = {0, 1, 37, 200, 230};
  for (std::size_t b = 0; b + 1 < std::size(cuts); ++b) {
    const Placement part = tessel::detail::place_start(model, index, rows_of(fresh, cuts[b], cuts[b + 1]));
    for (std::size_t i = cuts[b]; i < cuts[b + 1]; ++i) {
      const std::size_t local = i - cuts[b];
      ASSERT_EQ(part.start(local, 0), whole.start(i, 0)) << "row " << i;
      ASSERT_EQ(part.start(local, 1), whole.start(i, 1)) << "row " << i;
      for (std::size_t j = 0; j < 10; ++j) {
        ASSERT_EQ(part.pair_neighbors(local * 10 + j, 0), static_cast<std::int32_t>(local));
        ASSERT_EQ(part.pair_neighbors(local * 10 + j, 1), whole.pair_neighbors(i * 10 + j, 1));
      }
    }
  }
  EXPECT_EQ(tessel::detail::place_start(model, index, FloatMatrix(0, 7)).start.rows(), 0u);
}

// The index over a seeded model's fitted rows has the fit's own trees, so the
// local scales it measures for a model that kept none are the fit's.
TEST(PlacementIndex, MeasuresTheFitsLocalScalesWhenTheModelHasNone) {
  const tessel::Tessel fit = model_fixtures::fitted(mixture(300, 5, 4, 5.0f, 7));
  Model model = *fit.model_;
  const std::vector<float> kept = model.local_scales;
  ASSERT_EQ(kept.size(), 300u);
  model.local_scales.clear();
  EXPECT_EQ(tessel::detail::build_placement_index(model).local_scales, kept);
}

// A model built in memory is not checked as a file is; its stored trees must
// still hold each fitted row once before any tree is installed on them.
TEST(PlacementIndex, RefusesStoredTreesThatDoNotHoldEachRowOnce) {
  const tessel::Tessel fit = model_fixtures::fitted(mixture(300, 5, 4, 5.0f, 7));
  Model good = *fit.model_;
  good.search_trees = tessel::detail::placement_trees(good);
  struct Case {
    const char* name;
    std::function<void(std::vector<std::int32_t>&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"one short", [](auto& rows) { rows.pop_back(); }, "The stored search index holds 299 items for 300"},
      {"row twice", [](auto& rows) { rows[7] = rows[3]; }, "The stored search index's item 7 holds row"},
      {"negative", [](auto& rows) { rows[0] = -1; }, "item 0 holds row -1, out of range"},
      {"beyond", [](auto& rows) { rows[299] = 300; }, "item 299 holds row 300, out of range"},
  };
  for (const Case& c : cases) {
    Model model = good;
    c.change(model.search_trees->item_rows);
    try {
      tessel::detail::build_placement_index(model);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message)) << c.name;
    }
  }
  EXPECT_NO_THROW(tessel::detail::build_placement_index(good));
}

TEST(PlacementIndex, RefusesModelsTooSmallToPlaceRows) {
  Model model;
  model.n_neighbors = 10;
  model.preprocessing.input_cols = 3;
  model.rows = FloatMatrix(8, 3);
  model.embedding = FloatMatrix(8, 2);
  try {
    tessel::detail::build_placement_index(model);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("8 fitted rows cannot place rows with 10 neighbours"));
  }
}

// ---------------------------------------------------------------------------
// Partners and the optimisation

// Further partners are distinct fitted rows outside the row's neighbours; MN
// partners (second closest of six drawn rows) lie nearer than further ones on
// average; the draws follow the row's seed, not its position.
TEST(PlacePartners, FurtherAvoidNeighboursAndMNAreNearer) {
  const FloatMatrix X = mixture(400, 6, 5, 5.0f, 8);
  const tessel::Tessel fit = model_fixtures::fitted(X);
  const Model& model = *fit.model_;
  const auto index = tessel::detail::build_placement_index(model);
  const FloatMatrix fresh = mixture(80, 6, 5, 5.0f, 8, 0.1f);
  const FloatMatrix prepared = model.preprocessing.apply(fresh);
  const Placement start = tessel::detail::place_start(model, index, fresh);
  std::vector<std::uint64_t> seeds(80);
  for (std::size_t i = 0; i < 80; ++i) seeds[i] = tessel::detail::row_seed(1, fresh.row(i));
  const auto pairs = tessel::detail::place_partners(model, prepared, start.pair_neighbors, seeds);
  ASSERT_EQ(pairs.pair_MN.rows(), 80u * 5);
  ASSERT_EQ(pairs.pair_FP.rows(), 80u * 20);
  double mn = 0, fp = 0;
  for (std::size_t i = 0; i < 80; ++i) {
    std::set<std::int32_t> neighbours, further;
    for (std::size_t j = 0; j < 10; ++j) neighbours.insert(start.pair_neighbors(i * 10 + j, 1));
    for (std::size_t k = 0; k < 20; ++k) {
      const std::int32_t f = pairs.pair_FP(i * 20 + k, 1);
      ASSERT_EQ(pairs.pair_FP(i * 20 + k, 0), static_cast<std::int32_t>(i));
      ASSERT_TRUE(f >= 0 && f < 400) << f;
      EXPECT_EQ(neighbours.count(f), 0u) << "row " << i;
      further.insert(f);
      fp += tessel::euclid_dist(prepared.row(i), model.rows.row(static_cast<std::size_t>(f))) / 20;
    }
    EXPECT_EQ(further.size(), 20u) << "row " << i;
    for (std::size_t k = 0; k < 5; ++k) {
      mn += tessel::euclid_dist(prepared.row(i), model.rows.row(static_cast<std::size_t>(pairs.pair_MN(i * 5 + k, 1)))) / 5;
    }
  }
  EXPECT_LT(mn, 0.8 * fp);

  // Row 3's draws moved to row 0, with row 3's seed: the same partners.
  std::vector<std::uint64_t> swapped = seeds;
  std::swap(swapped[0], swapped[3]);
  FloatMatrix rows = prepared;
  std::copy_n(prepared.data() + 3 * 6, 6, rows.data());
  tessel::PairArray nb = start.pair_neighbors;
  for (std::size_t j = 0; j < 10; ++j) nb(j, 1) = start.pair_neighbors(30 + j, 1);
  const auto moved = tessel::detail::place_partners(model, rows, nb, swapped);
  for (std::size_t k = 0; k < 20; ++k) EXPECT_EQ(moved.pair_FP(k, 1), pairs.pair_FP(60 + k, 1));
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(moved.pair_MN(k, 1), pairs.pair_MN(15 + k, 1));
}

// ---------------------------------------------------------------------------
// Tessel::transform

FloatMatrix reversed(const FloatMatrix& X) {
  FloatMatrix out(X.rows(), X.cols());
  for (std::size_t i = 0; i < X.rows(); ++i) std::copy_n(X.data() + (X.rows() - 1 - i) * X.cols(), X.cols(), out.data() + i * X.cols());
  return out;
}

// A seeded model places each row by its values alone: one call, 3 threads,
// blocks of 37 rows, two separate calls, the rows in reverse order, and
// models saved and loaded (file and bytes) all give the same bits; the fitted
// layout never moves.
TEST_F(ThreadReset, SeededTransformRepeatsWhateverTheSplit) {
  const FloatMatrix X = mixture(400, 6, 5, 5.0f, 9);
  tessel::Tessel fit = model_fixtures::fitted(X);
  const FloatMatrix layout = fit.embedding_;
  const FloatMatrix fresh = mixture(150, 6, 5, 5.0f, 9, 0.2f);

  tessel::set_num_threads(1);
  const FloatMatrix whole = fit.transform(fresh);
  ASSERT_EQ(whole.rows(), 150u);
  ASSERT_EQ(whole.cols(), 2u);
  EXPECT_NE(whole, tessel::detail::place_start(*fit.model_, tessel::detail::build_placement_index(*fit.model_), fresh).start)
      << "the new points were not optimised";
  EXPECT_EQ(fit.embedding_, layout);
  EXPECT_EQ(fit.model_->embedding, layout);

  tessel::set_num_threads(3);
  EXPECT_EQ(fit.transform(fresh), whole);
  const Model& model = *fit.model_;
  EXPECT_EQ(tessel::detail::transform_rows(model, tessel::detail::build_placement_index(model), fresh,
                                           tessel::detail::placement_base(model), {}, 37),
            whole);
  const FloatMatrix first = fit.transform(rows_of(fresh, 0, 70));
  const FloatMatrix second = fit.transform(rows_of(fresh, 70, 150));
  EXPECT_EQ(first, rows_of(whole, 0, 70));
  EXPECT_EQ(second, rows_of(whole, 70, 150));
  EXPECT_EQ(fit.transform(reversed(fresh)), reversed(whole));
  EXPECT_EQ(fit.embedding_, layout);

  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("tessel_transform_" + std::to_string(::getpid()) + ".model");
  fit.save(path.string());
  const tessel::Tessel from_file = tessel::Tessel::load(path.string());
  std::filesystem::remove(path);
  ASSERT_TRUE(from_file.model_->search_trees.has_value());  // searches with the stored trees
  EXPECT_EQ(from_file.transform(fresh), whole);
  EXPECT_EQ(tessel::Tessel::load_from_bytes(fit.save_to_bytes()).transform(fresh), whole);
  // Other element types are converted, not refused.
  EXPECT_EQ(fit.transform(tessel::Matrix<double>(fresh.rows(), fresh.cols(),
                                                 std::vector<double>(fresh.values().begin(), fresh.values().end()))),
            whole);
}

// Without a seed every call draws its own partners.
TEST(Transform, UnseededModelDrawsAfreshPerCall) {
  tessel::Params p;
  p.num_iters = 60;
  tessel::Tessel fit(p);
  fit.fit(mixture(300, 5, 4, 5.0f, 10));
  const FloatMatrix fresh = mixture(50, 5, 4, 5.0f, 10, 0.2f);
  EXPECT_NE(fit.transform(fresh), fit.transform(fresh));
}

// Fitted rows placed again land near where the fit put them, and new rows
// from the same clusters land among their own cluster's fitted points.
TEST(Transform, RowsLandWhereTheyBelong) {
  const FloatMatrix X = mixture(600, 8, 6, 4.0f, 11);
  tessel::Params p;
  p.random_state = 4;
  tessel::Tessel fit(p);
  fit.fit(X);
  const FloatMatrix& Y = fit.embedding_;
  float lo[2] = {Y(0, 0), Y(0, 1)}, hi[2] = {lo[0], lo[1]};
  for (std::size_t i = 0; i < Y.rows(); ++i) {
    for (int a = 0; a < 2; ++a) {
      lo[a] = std::min(lo[a], Y(i, a));
      hi[a] = std::max(hi[a], Y(i, a));
    }
  }
  const double extent = std::max(hi[0] - lo[0], hi[1] - lo[1]);
  const FloatMatrix again = fit.transform(X);
  std::vector<double> off(X.rows());
  for (std::size_t i = 0; i < X.rows(); ++i) off[i] = std::hypot(again(i, 0) - Y(i, 0), again(i, 1) - Y(i, 1)) / extent;
  std::sort(off.begin(), off.end());
  // Measured: median 0.0074, 90th percentile 0.0144 of the extent.
  EXPECT_LT(off[off.size() / 2], 0.015) << "median displacement relative to the layout's extent";
  EXPECT_LT(off[off.size() * 9 / 10], 0.03) << "90th percentile";

  const FloatMatrix fresh = mixture(120, 8, 6, 4.0f, 11, 0.0f);  // same centres; row i in cluster i % 6
  const FloatMatrix placed = fit.transform(fresh);
  std::size_t right = 0;
  for (std::size_t i = 0; i < fresh.rows(); ++i) {
    std::size_t best = 0;
    double best_d = INFINITY;
    for (std::size_t j = 0; j < X.rows(); ++j) {
      const double d = std::hypot(placed(i, 0) - Y(j, 0), placed(i, 1) - Y(j, 1));
      if (d < best_d) best_d = d, best = j;
    }
    right += best % 6 == i % 6;
  }
  EXPECT_GE(right, 117u) << "of 120 placed rows nearest a fitted row of their own cluster";
}

// A new fit replaces the cached search index; a copy of an estimator and
// several threads transforming at once get what a fresh estimator gets.
TEST(Transform, CachedIndexFollowsTheModel) {
  const FloatMatrix A = mixture(300, 5, 4, 5.0f, 12), B = mixture(300, 5, 3, 6.0f, 13);
  const FloatMatrix fresh = mixture(60, 5, 4, 5.0f, 12, 0.3f);
  tessel::Tessel est = model_fixtures::fitted(A);
  const FloatMatrix on_a = est.transform(fresh);
  est.del_pairs().fit(B);
  const Model& model = *est.model_;
  EXPECT_EQ(est.transform(fresh),
            tessel::detail::transform_rows(model, tessel::detail::build_placement_index(model), fresh,
                                           tessel::detail::placement_base(model)));
  EXPECT_NE(est.transform(fresh), on_a);

  const tessel::Tessel copy = model_fixtures::fitted(A);
  const tessel::Tessel twin = copy;
  FloatMatrix results[4];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { results[t] = (t % 2 ? copy : twin).transform(fresh); });
  for (auto& th : threads) th.join();
  for (const FloatMatrix& r : results) EXPECT_EQ(r, on_a);
}

TEST(Transform, Refusals) {
  tessel::Tessel unfitted;
  EXPECT_THROW(unfitted.transform(FloatMatrix(3, 5)), std::logic_error);

  const tessel::Tessel fit = model_fixtures::fitted(mixture(200, 5, 4, 5.0f, 14));
  FloatMatrix bad = mixture(12, 5, 4, 5.0f, 14);
  bad(10, 2) = std::numeric_limits<float>::infinity();
  const struct {
    const char* what;
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {"too few columns", [&] { fit.transform(FloatMatrix(4, 4)); }, "The rows have 4 columns; the fitted data had 5"},
      {"too many columns, no rows", [&] { fit.transform(FloatMatrix(0, 6)); }, "6 columns; the fitted data had 5"},
      {"infinite value in a later block",
       [&] {
         tessel::detail::transform_rows(*fit.model_, tessel::detail::build_placement_index(*fit.model_), bad, 1, {}, 4);
       },
       "an infinite value at row 11, column 3"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message)) << c.what;
    }
  }
  EXPECT_EQ(fit.transform(FloatMatrix(0, 5)).rows(), 0u);
}

// Progress: both phases reported, each nondecreasing and ending at 1; a
// callback that throws stops the transform.
TEST(Transform, ReportsProgressAndStops) {
  tessel::Tessel fit = model_fixtures::fitted(mixture(200, 5, 4, 5.0f, 15));
  std::vector<std::pair<std::string, double>> seen;
  fit.progress = [&](std::string_view phase, double f) { seen.emplace_back(std::string(phase), f); };
  const FloatMatrix fresh = mixture(40, 5, 4, 5.0f, 15, 0.1f);
  const FloatMatrix placed = fit.transform(fresh);
  for (const std::string phase : {"neighbors", "optimize"}) {
    double last = -1;
    for (const auto& [p, f] : seen) {
      if (p != phase) continue;
      EXPECT_GE(f, last) << phase;
      last = f;
    }
    EXPECT_EQ(last, 1.0) << phase;
  }
  struct Stop {};
  fit.progress = [](std::string_view phase, double) {
    if (phase == "optimize") throw Stop{};
  };
  EXPECT_THROW(fit.transform(fresh), Stop);
  fit.progress = {};
  EXPECT_EQ(fit.transform(fresh), placed);
}

}  // namespace
