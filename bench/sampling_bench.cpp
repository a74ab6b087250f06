// Times MN and further-pair sampling on random data with the default counts
// (10 neighbours, 5 MN and 20 further pairs per point), seeded and unseeded,
// with 1 and 2 threads (best of three runs each).
//
//   sampling_bench [n] [columns]      defaults: 1000000 points, 30 columns
//
// A last block times the further draw done the plain way (a full draw of n_FP
// values for every (i, k), through sample_FP) against the library's seeded
// sampler, which stops each draw at the position it keeps (the unseeded one,
// timed above, draws one value a partner).
#include <tessel/tessel.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct Timing {
  double wall, cpu;
};

template <class F>
Timing time_it(F&& f) {
  const double cpu_start = process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  f();
  return {seconds_since(start), process_cpu_seconds() - cpu_start};
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int d = argc > 2 ? std::atoi(argv[2]) : 30;
  const int n_neighbors = 10, n_MN = 5, n_FP = 20;
  const std::int64_t seed = 42;

  tessel::Rng rng(1);
  tessel::FloatMatrix X(static_cast<std::size_t>(n), static_cast<std::size_t>(d));
  for (float& v : X.values()) v = static_cast<float>(rng.normal());
  // Random neighbour partners stand in for the search's answer; only the
  // rejection lists they form matter here.
  tessel::PairArray nb(static_cast<std::size_t>(n) * n_neighbors, 2);
  for (int i = 0; i < n; ++i) {
    for (int q = 0; q < n_neighbors; ++q) {
      nb(static_cast<std::size_t>(i) * n_neighbors + q, 0) = i;
      nb(static_cast<std::size_t>(i) * n_neighbors + q, 1) = static_cast<std::int32_t>(rng.uniform(static_cast<std::uint32_t>(n)));
    }
  }

  std::printf("n = %d points x %d columns, n_neighbors %d, n_MN %d, n_FP %d\n", n, d, n_neighbors, n_MN, n_FP);
  // Wall time decides; the processor time (summed over threads) shows how much
  // of a slow wall time is the machine being busy with other work.
  std::printf("%-24s %21s %21s %7s\n", "sampler", "1 thread wall (cpu)", "2 threads wall (cpu)", "ratio");
  std::size_t sink = 0;
  const auto row = [&](const char* name, auto&& run) {
    Timing t[2];
    for (int threads = 1; threads <= 2; ++threads) {
      tessel::set_num_threads(threads);
      // Best of three: the machine is shared, and the fastest run is the one least disturbed.
      t[threads - 1] = {1e300, 0.0};
      for (int rep = 0; rep < 3; ++rep) {
        const Timing one = time_it([&] { sink += run().rows(); });
        if (one.wall < t[threads - 1].wall) t[threads - 1] = one;
      }
    }
    std::printf("%-24s %11.3fs (%6.3fs) %11.3fs (%6.3fs) %7.2f\n", name, t[0].wall, t[0].cpu, t[1].wall, t[1].cpu,
                t[0].wall / t[1].wall);
    std::fflush(stdout);
  };
  row("MN unseeded (euclidean)", [&] { return tessel::sample_MN_pair(X, n_MN, 0); });
  row("MN seeded (euclidean)", [&] { return tessel::sample_MN_pair_deterministic(X, n_MN, seed, 0); });
  row("MN seeded (angular)", [&] { return tessel::sample_MN_pair_deterministic(X, n_MN, seed, 2); });
  row("FP unseeded", [&] { return tessel::sample_FP_pair(X, nb, n_neighbors, n_FP); });
  row("FP seeded", [&] { return tessel::sample_FP_pair_deterministic(X, nb, n_neighbors, n_FP, seed); });

  // Plain full draws on the first tenth of the points, one thread, against the library on the same points.
  const int m = n / 10;
  tessel::set_num_threads(1);
  const Timing full = time_it([&] {
    for (int i = 0; i < m; ++i) {
      std::vector<std::int32_t> rejects(n_neighbors);
      for (int q = 0; q < n_neighbors; ++q) rejects[q] = nb(static_cast<std::size_t>(i) * n_neighbors + q, 1);
      for (int k = 0; k < n_FP; ++k) sink += static_cast<std::size_t>(tessel::sample_FP(n_FP, n, rejects)[k]);
    }
  });
  tessel::FloatMatrix X_part(static_cast<std::size_t>(m), 1);
  tessel::PairArray nb_part(static_cast<std::size_t>(m) * n_neighbors, 2);
  for (std::size_t r = 0; r < nb_part.rows(); ++r) {
    nb_part(r, 0) = nb(r, 0);
    nb_part(r, 1) = nb(r, 1) % m;
  }
  const Timing stopped = time_it(
      [&] { sink += tessel::sample_FP_pair_deterministic(X_part, nb_part, n_neighbors, n_FP, seed).rows(); });
  std::printf("FP on %d points, 1 thread: full draws %.3fs (cpu %.3fs), draws stopped at the kept position %.3fs "
              "(cpu %.3fs), %.2fx\n",
              m, full.wall, full.cpu, stopped.wall, stopped.cpu, full.wall / stopped.wall);
  std::printf("(checksum %zu)\n", sink);
  tessel::set_num_threads(0);
  return 0;
}
