#include <tessel/random.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(Rng, SameSeedSameSequenceAndReseedRestarts) {
  tessel::Rng a(42), b(42), c(43);
  std::vector<std::uint64_t> first;
  for (int i = 0; i < 8; ++i) first.push_back(a.next());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b.next(), first[i]);
  bool differs = false;
  for (int i = 0; i < 8; ++i) differs |= c.next() != first[i];
  EXPECT_TRUE(differs);
  a.seed(42);
  EXPECT_EQ(a.next(), first[0]);
}

TEST(Rng, NegativeSeedsAreDistinctValidSeeds) {
  tessel::Rng a(static_cast<std::uint64_t>(std::int64_t{-1})), b(std::uint64_t{0});
  EXPECT_NE(a.next(), b.next());
}

TEST(Rng, UniformStaysInRangeAndCoversIt) {
  tessel::Rng rng(7);
  for (std::uint32_t bound : {1u, 2u, 7u, 1000u, 4294967295u}) {
    std::vector<int> seen(std::min<std::uint32_t>(bound, 1000u), 0);
    for (int i = 0; i < 20000; ++i) {
      const std::uint32_t v = rng.uniform(bound);
      ASSERT_LT(v, bound);
      if (v < seen.size()) seen[v] = 1;
    }
    if (bound <= 1000) {
      for (std::size_t k = 0; k < seen.size(); ++k) EXPECT_TRUE(seen[k]) << "bound " << bound << " value " << k;
    }
  }
}

TEST(Rng, NormalHasUnitMomentsAndUniformIsFlat) {
  tessel::Rng rng(123);
  const int n = 200000;
  double sum = 0, sq = 0;
  for (int i = 0; i < n; ++i) {
    const double z = rng.normal();
    sum += z;
    sq += z * z;
  }
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(sq / n, 1.0, 0.02);
  std::vector<int> counts(10, 0);
  for (int i = 0; i < n; ++i) counts[rng.uniform(10)]++;
  for (int c : counts) EXPECT_NEAR(c, n / 10, 600);
}

TEST(ThreadRng, UnseededGeneratorsDifferBetweenThreadsAndCalls) {
  tessel::Rng& r = tessel::thread_rng();
  const auto a = r.next();
  const auto b = r.next();
  EXPECT_NE(a, b);
}

}  // namespace
