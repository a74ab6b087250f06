#include <tessel/tessel.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace {

using tessel::FloatMatrix;

// Three clusters of points in 6 columns.
FloatMatrix clusters(std::size_t n, std::uint64_t seed) {
  tessel::Rng rng(seed);
  FloatMatrix X(n, 6);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < 6; ++k) X(i, k) = static_cast<float>(rng.normal() + 4.0 * ((i % 3) == k % 3));
  return X;
}

struct Report {
  std::string phase;
  double fraction;
  std::thread::id thread;
};

struct PathCase {
  const char* name;
  std::function<void(tessel::Tessel&)> prepare;
  std::vector<std::string> phases;
};

class ProgressPath : public testing::TestWithParam<PathCase> {};

// Each phase of the run appears once, in order, on the calling thread, with
// fractions in [0, 1] that never fall and end at 1; the optimisation reports at
// least every 10 iterations. The layout is the one of a run without a callback.
TEST_P(ProgressPath, PhasesInOrderEndingAtOne) {
  const PathCase& c = GetParam();
  test_support::ThreadCount threads(2);
  const FloatMatrix X = clusters(400, 1);
  auto fitted = [&](bool watched, std::vector<Report>& seen) {
    tessel::Params p;
    p.random_state = 11;
    tessel::Tessel t(p);
    c.prepare(t);
    if (watched) {
      t.progress = [&](std::string_view phase, double fraction) {
        seen.push_back({std::string(phase), fraction, std::this_thread::get_id()});
      };
    }
    t.fit(X);
    return t.embedding_;
  };
  std::vector<Report> seen, unused;
  const FloatMatrix watched = fitted(true, seen);
  EXPECT_EQ(watched, fitted(false, unused));
  threads.set(0);

  std::vector<std::string> phases;
  int optimize_reports = 0;
  for (std::size_t r = 0; r < seen.size(); ++r) {
    const Report& rep = seen[r];
    EXPECT_EQ(rep.thread, std::this_thread::get_id());
    EXPECT_GE(rep.fraction, 0.0);
    EXPECT_LE(rep.fraction, 1.0);
    if (phases.empty() || phases.back() != rep.phase) {
      phases.push_back(rep.phase);
      if (r > 0) {
        EXPECT_EQ(seen[r - 1].fraction, 1.0) << seen[r - 1].phase << " did not end at 1";
      }
    } else {
      EXPECT_GE(rep.fraction, seen[r - 1].fraction) << rep.phase;
    }
    optimize_reports += rep.phase == "optimize";
  }
  EXPECT_EQ(phases, c.phases);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().fraction, 1.0);
  EXPECT_GE(optimize_reports, 450 / 10 + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ProgressPath,
    testing::Values(PathCase{"find_pairs", [](tessel::Tessel&) {}, {"preprocess", "neighbors", "pairs", "optimize"}},
                    PathCase{"stored_pairs", [](tessel::Tessel& t) { t.sample_pairs(clusters(400, 1)); },
                             {"optimize"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Not derived from std::exception: it must arrive exactly as thrown.
struct Stop {
  std::string phase;
};

class ProgressStop : public testing::TestWithParam<const char*> {};

// Throwing from the callback in any phase stops the fit; the exception
// reaches the caller as it was thrown and the estimator keeps its previous
// layout, snapshots and pairs.
TEST_P(ProgressStop, LeavesTheEstimatorAsItWas) {
  const std::string stop_in = GetParam();
  tessel::Params p;
  p.random_state = 5;
  p.intermediate = true;
  tessel::Tessel t(p);
  t.fit(clusters(300, 2));
  t.del_pairs();
  const FloatMatrix before = t.embedding_;
  const tessel::Snapshots snapshots_before = *t.intermediate_states;
  int optimize_calls = 0;
  t.progress = [&](std::string_view phase, double fraction) {
    if (phase == "optimize") ++optimize_calls;
    if (phase == stop_in && (phase != "optimize" || fraction >= 0.5)) throw Stop{std::string(phase)};
  };
  try {
    t.fit(clusters(350, 3));
    FAIL() << "the fit ran to the end";
  } catch (const Stop& stop) {
    EXPECT_EQ(stop.phase, stop_in);
  }
  EXPECT_EQ(t.embedding_, before);
  ASSERT_TRUE(t.intermediate_states);
  EXPECT_EQ(*t.intermediate_states, snapshots_before);
  EXPECT_FALSE(t.pair_neighbors || t.pair_MN || t.pair_FP);
  if (stop_in == "optimize") {
    EXPECT_LT(optimize_calls, 45);  // stopped halfway, not at the end
  }
}

INSTANTIATE_TEST_SUITE_P(Phases, ProgressStop, testing::Values("preprocess", "neighbors", "pairs", "optimize"));

// The neighbour queries report between their blocks, so a fit over enough
// points can be stopped while they run, not only once they are all done.
TEST(ProgressStopDuringQueries, ReportsBetweenBlocksOfQueries) {
  tessel::set_num_threads(2);
  tessel::Params p;
  p.random_state = 3;
  tessel::Tessel t(p);
  std::vector<double> seen;
  t.progress = [&](std::string_view phase, double fraction) {
    if (phase != "neighbors") return;
    seen.push_back(fraction);
    if (fraction > 0.2 && fraction < 0.95) throw Stop{"queries"};
  };
  EXPECT_THROW(t.fit(clusters(6000, 4)), Stop);
  tessel::set_num_threads(0);
  EXPECT_FALSE(t.pair_neighbors);
  ASSERT_FALSE(seen.empty());
  EXPECT_LT(seen.back(), 0.95);
}

}  // namespace
