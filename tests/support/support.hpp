// What many library tests share: guards for the two pieces of process-wide
// state a test may change (the thread count and the random state), and the
// seeded data generators. The generators are part of what the tests compare,
// so a change to one changes the data of every test that draws from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <tessel/matrix.hpp>
#include <tessel/random.hpp>
#include <tessel/tessel.hpp>
#include <tessel/threads.hpp>

namespace test_support {

// Sets the library's thread count for one scope and puts the default back
// (set_num_threads(0)) when the scope ends, also when a failed ASSERT or an
// exception leaves early, so the next test starts from the default.
class ThreadCount {
 public:
  explicit ThreadCount(int n = 0) { tessel::set_num_threads(n); }
  ~ThreadCount() { tessel::set_num_threads(0); }
  ThreadCount(const ThreadCount&) = delete;
  ThreadCount& operator=(const ThreadCount&) = delete;

  void set(int n) { tessel::set_num_threads(n); }
};

// Sets the process-wide random state for one scope and restores the one before
// it when the scope ends. Constructing an estimator is how callers set that
// state, so the guard does the same.
class RandomState {
 public:
  explicit RandomState(std::optional<std::int64_t> state) : previous_(tessel::global_random_state()) { set(state); }
  ~RandomState() { set(previous_); }
  RandomState(const RandomState&) = delete;
  RandomState& operator=(const RandomState&) = delete;

  static void set(std::optional<std::int64_t> state) {
    tessel::Params p;
    p.random_state = state;
    tessel::Tessel estimator(p);
  }

 private:
  std::optional<std::int64_t> previous_;
};

// n x d values shift + scale * (standard normal draw), the same for the same seed.
inline tessel::FloatMatrix normal_matrix(std::size_t n, std::size_t d, std::uint64_t seed, double scale = 1.0,
                                         double shift = 0.0) {
  tessel::Rng rng(seed);
  tessel::FloatMatrix X(n, d);
  for (float& v : X.values()) v = static_cast<float>(shift + scale * rng.normal());
  return X;
}

// k pairs per point, grouped by their first point (rows i*k ... i*k + k - 1
// start at point i), partners drawn uniformly from [0, n).
inline tessel::PairArray grouped_pairs(std::size_t n, int k, std::uint64_t seed) {
  tessel::Rng rng(seed);
  tessel::PairArray P(n * static_cast<std::size_t>(k), 2);
  for (std::size_t r = 0; r < P.rows(); ++r) {
    P(r, 0) = static_cast<std::int32_t>(r / static_cast<std::size_t>(k));
    P(r, 1) = static_cast<std::int32_t>(rng.uniform(static_cast<std::uint32_t>(n)));
  }
  return P;
}

// Neighbour pairs grouped by point: point i's k partners are i + 1 ... i + k (mod n).
inline tessel::PairArray ring_neighbors(int n, int k) {
  tessel::PairArray pairs(static_cast<std::size_t>(n) * k, 2);
  for (int i = 0; i < n; ++i) {
    for (int q = 0; q < k; ++q) {
      pairs(i * k + q, 0) = i;
      pairs(i * k + q, 1) = (i + 1 + q) % n;
    }
  }
  return pairs;
}

// Gaussian clusters: `clusters` centres spread `spread` apart, unit noise,
// shifted by `offset`; point i belongs to cluster i % clusters (appended to
// `labels` when given).
inline tessel::FloatMatrix mixture(std::size_t n, std::size_t d, int clusters, float spread, std::uint64_t seed,
                                   std::vector<int>* labels = nullptr, float offset = 0.0f) {
  tessel::Rng rng(seed);
  tessel::FloatMatrix centres(static_cast<std::size_t>(clusters), d);
  for (float& v : centres.values()) v = static_cast<float>(rng.normal()) * spread;
  tessel::FloatMatrix X(n, d);
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = i % static_cast<std::size_t>(clusters);
    if (labels) labels->push_back(static_cast<int>(c));
    for (std::size_t k = 0; k < d; ++k) X(i, k) = offset + centres(c, k) + static_cast<float>(rng.normal());
  }
  return X;
}

}  // namespace test_support
