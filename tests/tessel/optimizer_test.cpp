#include "optimize/optimizer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include <tessel/tessel.hpp>

#include "support.hpp"
#include "system/tuning.hpp"

namespace {

using tessel::FloatMatrix;
using tessel::PairArray;
using tessel::detail::LayoutOptimizer;
using tessel::detail::OptimizerOptions;

using test_support::normal_matrix;

// k pairs per point of [first, n), partners anywhere in [0, n), a pair (i, i)
// now and then; with `flip` every other pair is written partner first.
PairArray pairs_of(std::size_t n, int k, std::uint64_t seed, std::size_t first = 0, bool flip = false) {
  tessel::Rng rng(seed);
  PairArray P((n - first) * static_cast<std::size_t>(k), 2);
  for (std::size_t r = 0; r < P.rows(); ++r) {
    const auto i = static_cast<std::int32_t>(first + r / static_cast<std::size_t>(k));
    const auto j = r % 97 == 0 ? i : static_cast<std::int32_t>(rng.uniform(static_cast<std::uint32_t>(n)));
    P(r, 0) = flip && r % 2 ? j : i;
    P(r, 1) = flip && r % 2 ? i : j;
  }
  return P;
}

struct Setting {
  const char* name;
  tessel::detail::Tuning how;
};

tessel::detail::Tuning tuning_of(bool renumber, bool fused, int prefetch, bool two_d = true, bool simd = true,
                                 std::size_t band_rows = 0) {
  tessel::detail::Tuning how;
  how.renumber = renumber;
  how.fused = fused;
  how.prefetch = prefetch;
  how.two_d = two_d;
  how.simd = simd;
  how.band_rows = band_rows;
  return how;
}

const Setting settings[] = {{"default", {}},
                            {"plain_order", tuning_of(false, true, 16)},
                            {"adam_apart", tuning_of(true, false, 0)},
                            {"scalar_2d_kernel", tuning_of(true, true, 16, true, false)},
                            {"generic_kernel", tuning_of(false, false, 3, false)},
                            {"bands", tuning_of(true, true, 192, true, true, 700)},
                            {"bands_plain_order", tuning_of(false, true, 192, true, true, 700)},
                            {"bands_adam_apart_generic_kernel", tuning_of(false, false, 3, false, false, 700)}};

OptimizerOptions options_of(const Setting&) { return {}; }

// The layout stepped by hand with the gather kernel and the public Adam step;
// the rows [0, fixed) are put back after every step.
FloatMatrix by_hand(FloatMatrix Y, const PairArray& nb, const PairArray& mn, const PairArray& fp, int iters,
                    std::size_t fixed = 0, const std::function<tessel::Weights(int)>& weights = {}) {
  FloatMatrix m(Y.rows(), Y.cols()), v = m;
  for (int itr = 0; itr < iters; ++itr) {
    const tessel::Weights w = weights ? weights(itr) : tessel::schedule_weights(itr);
    const FloatMatrix g = tessel::detail::gather_gradient(
        Y, nb, mn, fp, {static_cast<float>(w.w_neighbors), static_cast<float>(w.w_MN), static_cast<float>(w.w_FP)});
    const FloatMatrix before = Y;
    tessel::update_embedding_adam(Y, g, m, v, 0.9f, 0.999f, 1.0f, itr);
    std::copy_n(before.data(), fixed * Y.cols(), Y.data());
  }
  return Y;
}

// Every loop setting, on one to three threads, gives the bits of the kernels
// stepped by hand (bands and numbering included); running 0 -> 200 and then 200 -> 450,
// with the next setting's way of gathering from 200 on, gives the bits of
// 0 -> 450 at once. Several thousand points make several blocks of work.
TEST(LayoutOptimizer, ResumedRunsAndEverySettingGiveTheSameBits) {
  constexpr std::size_t n = 3000;
  for (std::size_t dims : {2u, 3u}) {
    const FloatMatrix start = normal_matrix(n, dims, 7 + dims);
    const PairArray nb = pairs_of(n, 4, 1), mn = dims == 3 ? PairArray(0, 2) : pairs_of(n, 2, 2),
                    fp = pairs_of(n, 8, 3);
    const FloatMatrix plain_200 = by_hand(start, nb, mn, fp, 200), plain_450 = by_hand(start, nb, mn, fp, 450);
    for (const Setting& s : settings) {
      const FloatMatrix& at_200 = plain_200;
      const FloatMatrix& at_450 = plain_450;
      for (int threads : {1, 2, 3}) {
        test_support::ThreadCount guard(threads);
        tessel::detail::ScopedTuning how(s.how);
        LayoutOptimizer whole(start, nb, mn, fp, options_of(s));
        whole.run(450);
        LayoutOptimizer resumed(start, nb, mn, fp, options_of(s));
        resumed.run(200);
        EXPECT_EQ(resumed.iteration(), 200);
        EXPECT_EQ(resumed.layout(), at_200) << s.name << ", " << dims << " columns, " << threads << " threads";
        resumed.run(150);  // already past: nothing happens
        {
          // The next setting's way of gathering from 200 on.
          tessel::detail::ScopedTuning next(settings[(&s - settings + 1) % std::size(settings)].how);
          resumed.run(450);
        }
        EXPECT_EQ(resumed.iteration(), 450);
        EXPECT_EQ(whole.layout(), at_450) << s.name << ", " << dims << " columns, " << threads << " threads";
        EXPECT_EQ(resumed.layout(), at_450) << s.name << ", " << dims << " columns, " << threads << " threads";
      }
    }
  }
}

// New points placed on a fitted layout: the fitted rows come first and are
// held fixed. They keep their bits, while every new point moves exactly as the
// full gradient (fixed partners included) says, whichever way round a pair is
// written; pairs between fitted points change nothing. The weights come from
// the caller's own schedule.
TEST(LayoutOptimizer, FixedRowsDoNotMoveAndPullTheOthers) {
  constexpr std::size_t fitted = 2500, added = 700, n = fitted + added;
  const FloatMatrix start = normal_matrix(n, 2, 21);
  // Each new point joined to k fitted points, every other pair written fitted
  // point first; the neighbour pairs also join fitted points to each other.
  tessel::Rng rng(4);
  auto joining = [&](int k) {
    PairArray P(added * static_cast<std::size_t>(k), 2);
    for (std::size_t r = 0; r < P.rows(); ++r) {
      const auto i = static_cast<std::int32_t>(fitted + r / static_cast<std::size_t>(k));
      const auto j = static_cast<std::int32_t>(rng.uniform(fitted));
      P(r, r % 2) = i;
      P(r, 1 - r % 2) = j;
    }
    return P;
  };
  const PairArray among = pairs_of(fitted, 3, 5), joined = joining(5);
  PairArray all_nb(among.rows() + joined.rows(), 2);
  std::copy_n(among.data(), among.size(), all_nb.data());
  std::copy_n(joined.data(), joined.size(), all_nb.data() + among.size());
  const PairArray mn = joining(1), fp = joining(6);
  const auto placement = [](int itr) { return tessel::Weights{itr < 20 ? 2.0 : 1.0, 3.0, 1.0}; };
  const FloatMatrix want = by_hand(start, all_nb, mn, fp, 40, fitted, placement);
  for (const Setting& s : settings) {
    for (int threads : {1, 2}) {
      test_support::ThreadCount guard(threads);
      tessel::detail::ScopedTuning how(s.how);
      OptimizerOptions options = options_of(s);
      options.fixed_rows = fitted;
      options.weights = placement;
      LayoutOptimizer placing(start, all_nb, mn, fp, options);
      placing.run(40);
      const FloatMatrix got = placing.layout();
      EXPECT_TRUE(std::equal(got.data(), got.data() + fitted * 2, start.data())) << s.name << ", fitted rows moved";
      EXPECT_EQ(got, want) << s.name << ", " << threads << " threads";
      EXPECT_FALSE(std::equal(got.data() + fitted * 2, got.data() + n * 2, start.data() + fitted * 2));
    }
  }
}

// Pair arrays handed over are emptied once the loop has its own lists, and
// the loop runs as it does from arrays it only reads; a refused array leaves
// all three with their caller.
TEST(LayoutOptimizer, ArraysHandedOverAreLetGoUnlessRefused) {
  const FloatMatrix Y = normal_matrix(300, 2, 3);
  const PairArray nb = pairs_of(300, 4, 1), mn = pairs_of(300, 2, 2), fp = pairs_of(300, 8, 3);
  LayoutOptimizer reading(Y, nb, mn, fp);
  reading.run(30);
  PairArray a = nb, b = mn, c = fp;
  LayoutOptimizer taking(Y, std::move(a), std::move(b), std::move(c));
  EXPECT_EQ(a.size() + b.size() + c.size(), 0u);
  taking.run(30);
  EXPECT_EQ(taking.layout(), reading.layout());

  PairArray bad = fp;
  bad(7, 0) = 300;
  a = nb;
  b = mn;
  c = bad;
  EXPECT_THAT([&] { LayoutOptimizer(Y, std::move(a), std::move(b), std::move(c)); },
              testing::ThrowsMessage<std::invalid_argument>(testing::HasSubstr("pair_FP row 7")));
  EXPECT_EQ(a, nb);
  EXPECT_EQ(b, mn);
  EXPECT_EQ(c, bad);
}

TEST(LayoutOptimizer, RefusesWhatItCannotRun) {
  const FloatMatrix Y = normal_matrix(10, 2, 1);
  const PairArray ok = pairs_of(10, 2, 1);
  OptimizerOptions too_many;
  too_many.fixed_rows = 11;
  EXPECT_THAT([&] { LayoutOptimizer(Y, ok, ok, ok, too_many); },
              testing::ThrowsMessage<std::invalid_argument>(testing::HasSubstr("fixed_rows = 11")));
  PairArray outside = ok;
  outside(5, 1) = 10;
  EXPECT_THAT([&] { LayoutOptimizer(Y, ok, ok, outside); },
              testing::ThrowsMessage<std::invalid_argument>(testing::HasSubstr("pair_FP row 5")));
  EXPECT_THROW(LayoutOptimizer(FloatMatrix(10, 0), ok, ok, ok), std::invalid_argument);
}

}  // namespace

// The layout's bytes are the same for every band size and thread count: bands
// of a few rows to half the layout, a size that is no power of two, none at
// all, and bands fitted to caches of 1 to 16 MiB, in a layout of 140,000 rows
// (bands of 2^16 and 2^17 rows for 1 and 2 MiB, none from 4 MiB on), on one to
// four threads.
TEST(LayoutOptimizer, SameBytesForEveryBandSizeAndThreadCount) {
  struct Bands {
    std::size_t rows, cache_bytes;
  };
  const auto check = [](std::size_t n, int iters, std::initializer_list<Bands> table,
                        std::initializer_list<int> threads) {
    const FloatMatrix start = normal_matrix(n, 2, 70, 5.0);
    const PairArray nb = pairs_of(n, 6, 71), mn = pairs_of(n, 3, 72, 0, true), fp = pairs_of(n, 12, 73);
    // From the middle of the schedule's first phase, so that every kind
    // weighs in.
    OptimizerOptions options;
    options.weights = [](int itr) { return tessel::schedule_weights(itr + 50); };
    tessel::detail::Tuning none;
    none.band_rows = static_cast<std::size_t>(-1);
    FloatMatrix want;
    {
      test_support::ThreadCount guard(1);
      tessel::detail::ScopedTuning how(none);
      LayoutOptimizer plain(start, nb, mn, fp, options);
      plain.run(iters);
      want = plain.layout();
    }
    for (const Bands& b : table) {
      for (int t : threads) {
        test_support::ThreadCount guard(t);
        tessel::detail::Tuning banded;
        banded.band_rows = b.rows;
        banded.cache_bytes = b.cache_bytes;
        tessel::detail::ScopedTuning how(banded);
        LayoutOptimizer optimizer(start, nb, mn, fp, options);
        optimizer.run(iters);
        const FloatMatrix got = optimizer.layout();
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
            << n << " rows, bands of " << b.rows << " rows or for a cache of " << b.cache_bytes << " bytes, " << t
            << " threads";
      }
    }
  };
  check(5000, 30, {{5, 0}, {64, 0}, {128, 0}, {256, 0}, {512, 0}, {1024, 0}, {2500, 0}, {777, 0}, {5000, 0}},
        {1, 2, 3, 4});
  constexpr std::size_t mib = std::size_t{1} << 20;
  check(140000, 3, {{0, mib}, {0, 2 * mib}, {0, 4 * mib}, {0, 8 * mib}, {0, 16 * mib}}, {1, 4});
}
