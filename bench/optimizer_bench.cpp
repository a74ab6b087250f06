// Times the optimisation loop: the whole run through the driver (stored
// pairs, 10 neighbour + 5 MN + 20 further pairs per point, n_dims = 2) on 1
// and 2 threads, and one call of the public gradient.
//
// Pairs: "random" draws every partner uniformly; "local" places the points
// on a plane in random row order and takes neighbour partners among the 10
// nearest along a Hilbert curve, MN partners among the 100 nearest, further
// partners at random, and starts from the plane positions, as a run that
// starts from the principal components of real data would.
//
//   optimizer_bench                      n = 70,000 and 100,000 with 450
//                                        iterations, 1,000,000 with 20
//                                        (extrapolated to 450), then the
//                                        levers one by one at 100,000 with
//                                        150 iterations
//   optimizer_bench levers               only the levers
//   optimizer_bench ab [N [ITERS [ROUNDS [CHANGE [FROM]]]]]  the default
//                                        loop against one changed setting,
//                                        with the schedule's weights from
//                                        iteration FROM on (300: the last
//                                        phase, MN pairs left out)
//   optimizer_bench steps-ab [N [PAIRS [CHANGE [FROM]]]]  the default loop
//                                        against one changed setting that
//                                        keeps the bits, alternating
//                                        iteration by iteration, PAIRS of each
//   optimizer_bench N [ITERS [random]]   one case
//
// Figures are ns per pair term: wall time / (iterations x pairs). The layouts
// of the two thread counts, and of every lever setting, are compared bit for
// bit.
#include <tessel/tessel.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "system/tuning.hpp"
#include "optimize/locality_order.hpp"
#include "optimize/optimizer.hpp"
#include "process_usage.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using bench::cpu_seconds;

tessel::PairArray random_pairs(std::size_t n, int k, std::uint64_t seed) {
  tessel::Rng rng(seed);
  tessel::PairArray P(n * static_cast<std::size_t>(k), 2);
  for (std::size_t r = 0; r < P.rows(); ++r) {
    P(r, 0) = static_cast<std::int32_t>(r / static_cast<std::size_t>(k));
    P(r, 1) = static_cast<std::int32_t>(rng.uniform(static_cast<std::uint32_t>(n)));
  }
  return P;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Case {
  tessel::FloatMatrix start;
  tessel::PairArray nb, mn, fp;
  tessel::Init init;
};

Case make_case(std::size_t n, bool local) {
  Case c;
  c.nb = random_pairs(n, 10, 1);
  c.mn = random_pairs(n, 5, 2);
  c.fp = random_pairs(n, 20, 3);
  c.start = tessel::FloatMatrix(n, 2);
  tessel::Rng rng(4);
  if (!local) {
    for (float& x : c.start.values()) x = static_cast<float>(rng.normal());
    c.init = std::string("random");
    return c;
  }
  for (float& x : c.start.values()) x = static_cast<float>(rng.uniform(1u << 30)) / static_cast<float>(1u << 30);
  const std::vector<std::int32_t> along = tessel::detail::locality_order(c.start);
  std::vector<std::size_t> pos(n);
  for (std::size_t q = 0; q < n; ++q) pos[static_cast<std::size_t>(along[q])] = q;
  auto near = [&](tessel::PairArray& P, int k, std::uint32_t width) {
    for (std::size_t r = 0; r < P.rows(); ++r) {
      const std::size_t i = r / static_cast<std::size_t>(k);
      const auto offset = static_cast<std::int64_t>(rng.uniform(2 * width + 1)) - width;
      const auto q = std::clamp<std::int64_t>(static_cast<std::int64_t>(pos[i]) + offset, 0,
                                              static_cast<std::int64_t>(n) - 1);
      P(r, 1) = along[static_cast<std::size_t>(q)];
    }
  };
  near(c.nb, 10, 5);
  near(c.mn, 5, 50);
  c.init = c.start;
  return c;
}

// The driver's starting layout for a case (a run of no iterations).
tessel::FloatMatrix driver_start(const Case& c) {
  tessel::FloatMatrix X = c.start;
  return tessel::tessel(X, 2, 10, 5, 20, c.nb, c.mn, c.fp, "euclidean", 1.0, 0, c.init, true, false, false).embedding;
}

// The A/B modes run on one thread unless BENCH_AB_THREADS says otherwise
// (then the figures are CPU of all threads).
void set_ab_threads() {
  const char* threads = std::getenv("BENCH_AB_THREADS");
  tessel::set_num_threads(threads != nullptr ? std::max(1, std::atoi(threads)) : 1);
}

// A change of how the loop gathers ("scalar", "prefetch=K") into `gather`;
// false for any other text.
bool gather_change(const std::string& change, tessel::detail::Tuning& gather) {
  if (change == "scalar") {
    gather.simd = false;
  } else if (change.rfind("prefetch=", 0) == 0) {
    gather.prefetch = std::atoi(change.c_str() + 9);
  } else {
    return false;
  }
  return true;
}

// The former loop, kept as the baseline: pair by pair in row order on one
// thread, every gradient entry rounded to single precision at each addition,
// a fresh gradient matrix per iteration, then the Adam step. (The public
// tessel_grad follows the same rule for any width; this copy is fixed at two.)
tessel::FloatMatrix sequential_grad(const tessel::FloatMatrix& Y, const tessel::PairArray* arrays[3],
                                    const double w[3]) {
  const std::size_t n = Y.rows();
  tessel::FloatMatrix G(n + 1, 2);
  float losses[3] = {0, 0, 0};
  const float* y = Y.data();
  float* g = G.data();
  for (int kind = 0; kind < 3; ++kind) {
    const std::int32_t* p = arrays[kind]->data();
    for (std::size_t r = 0, m = arrays[kind]->rows(); r < m; ++r) {
      const auto i = static_cast<std::size_t>(p[2 * r]), j = static_cast<std::size_t>(p[2 * r + 1]);
      const float d0 = y[2 * i] - y[2 * j], d1 = y[2 * i + 1] - y[2 * j + 1];
      double d = 1.0;
      d += d0 * d0;
      d += d1 * d1;
      double term, c;
      if (kind == 0) {
        term = w[0] * d / (10.0 + d);
        c = w[0] * 20.0 / ((10.0 + d) * (10.0 + d));
      } else if (kind == 1) {
        term = w[1] * d / (10000.0 + d);
        c = w[1] * 20000.0 / ((10000.0 + d) * (10000.0 + d));
      } else {
        term = w[2] / (1.0 + d);
        c = -w[2] * 2.0 / ((1.0 + d) * (1.0 + d));
      }
      losses[kind] = static_cast<float>(losses[kind] + term);
      g[2 * i] = static_cast<float>(g[2 * i] + c * d0);
      g[2 * i + 1] = static_cast<float>(g[2 * i + 1] + c * d1);
      g[2 * j] = static_cast<float>(g[2 * j] - c * d0);
      g[2 * j + 1] = static_cast<float>(g[2 * j + 1] - c * d1);
    }
  }
  G(n, 0) = losses[0] + losses[1] + losses[2];
  return G;
}

struct Timed {
  double seconds, cpu;
  tessel::FloatMatrix layout;
};

Timed run(const Case& c, int iters) {
  tessel::FloatMatrix X = c.start;
  const auto t0 = Clock::now();
  const double c0 = cpu_seconds();
  tessel::RunResult r = tessel::tessel(X, 2, 10, 5, 20, c.nb, c.mn, c.fp, "euclidean", 1.0, iters, c.init, true,
                                       false, false);
  return {seconds_since(t0), cpu_seconds() - c0, std::move(r.embedding)};
}

Timed run_sequential(const Case& c, int iters, const tessel::FloatMatrix& start) {
  const tessel::PairArray* arrays[3] = {&c.nb, &c.mn, &c.fp};
  tessel::FloatMatrix Y = start, m(start.rows(), 2), v(start.rows(), 2);
  const auto t0 = Clock::now();
  const double c0 = cpu_seconds();
  for (int itr = 0; itr < iters; ++itr) {
    const tessel::Weights sw = tessel::schedule_weights(itr);
    const double w[3] = {static_cast<float>(sw.w_neighbors), static_cast<float>(sw.w_MN), static_cast<float>(sw.w_FP)};
    const tessel::FloatMatrix g = sequential_grad(Y, arrays, w);
    tessel::update_embedding_adam(Y, g, m, v, 0.9f, 0.999f, 1.0f, itr);
  }
  return {seconds_since(t0), cpu_seconds() - c0, std::move(Y)};
}

void run_case(std::size_t n, int iters, bool local) {
  const Case c = make_case(n, local);
  const double per_iter = static_cast<double>(c.nb.rows() + c.mn.rows() + c.fp.rows());
  const double terms = static_cast<double>(iters) * per_iter;
  std::vector<tessel::FloatMatrix> layouts;
  const tessel::FloatMatrix start = driver_start(c);
  for (int threads : {1, 2}) {
    tessel::set_num_threads(threads);
    const Timed t = run_sequential(c, iters, start);
    std::printf("%s n %8zu  threads %d  iterations %3d  former sequential loop %8.3f s  %6.2f ns per pair term  "
                "(cpu %6.2f ns)\n",
                local ? "local " : "random", n, threads, iters, t.seconds, 1e9 * t.seconds / terms,
                1e9 * t.cpu / terms);
    std::fflush(stdout);
  }
  for (int threads : {1, 2}) {
    tessel::set_num_threads(threads);
    Timed t = run(c, iters);
    const auto t0 = Clock::now();
    const tessel::FloatMatrix g = tessel::tessel_grad(t.layout, c.nb, c.mn, c.fp, 1.0f, 0.0f, 1.0f);
    const double one_grad = seconds_since(t0);
    std::printf("%s n %8zu  threads %d  iterations %3d  run %8.3f s  %6.2f ns per pair term  (cpu %6.2f ns)",
                local ? "local " : "random", n, threads, iters, t.seconds, 1e9 * t.seconds / terms,
                1e9 * t.cpu / terms);
    if (iters != 450) std::printf("  (450 iterations: about %.1f s)", t.seconds * 450.0 / iters);
    std::printf("  public tessel_grad call %.1f ms (%.2f ns per term)\n", 1e3 * one_grad, 1e9 * one_grad / per_iter);
    std::fflush(stdout);
    layouts.push_back(std::move(t.layout));
  }
  tessel::set_num_threads(0);
  std::printf("%s n %8zu  layouts of 1 and 2 threads %s\n", local ? "local " : "random", n,
              layouts[0] == layouts[1] ? "bit-identical" : "DIFFER");
}

// Each lever switched off on its own against all of them on, timing the loop
// object (set-up included) from the driver's starting layout.
void levers(std::size_t n, int iters) {
  struct Setting {
    const char* name;
    bool renumber, fused;
    int prefetch;
    bool two_d, simd = true;
  };
  const Setting settings[] = {{"all levers", true, true, 16, true},
                              {"no renumbering", false, true, 16, true},
                              {"Adam not fused", true, false, 16, true},
                              {"no prefetch", true, true, 0, true},
                              {"scalar 2-D kernel", true, true, 16, true, false},
                              {"generic kernel", true, true, 16, false},
                              {"none of the four", false, false, 0, false}};
  for (bool local : {true, false}) {
    const Case c = make_case(n, local);
    const double terms = static_cast<double>(iters) * static_cast<double>(c.nb.rows() + c.mn.rows() + c.fp.rows());
    const tessel::FloatMatrix start = driver_start(c);
    tessel::FloatMatrix reference;
    for (const Setting& s : settings) {
      tessel::detail::Tuning how;
      how.renumber = s.renumber;
      how.fused = s.fused;
      how.prefetch = s.prefetch;
      how.two_d = s.two_d;
      how.simd = s.simd;
      const tessel::detail::ScopedTuning scoped(how);
      const tessel::detail::OptimizerOptions options;
      for (int threads : {1, 2}) {
        tessel::set_num_threads(threads);
        const auto t0 = Clock::now();
        const double c0 = cpu_seconds();
        tessel::detail::LayoutOptimizer optimizer(start, c.nb, c.mn, c.fp, options);
        optimizer.run(iters);
        const double seconds = seconds_since(t0), cpu = cpu_seconds() - c0;
        const tessel::FloatMatrix layout = optimizer.layout();
        if (reference.empty()) reference = layout;
        std::printf("levers %s n %zu  %-18s threads %d  %8.3f s  %6.2f ns per pair term  (cpu %6.2f ns)  %s\n",
                    local ? "local " : "random", n, s.name, threads, seconds, 1e9 * seconds / terms,
                    1e9 * cpu / terms, layout == reference ? "same bits" : "BITS DIFFER");
        std::fflush(stdout);
      }
    }
  }
  tessel::set_num_threads(0);
}

// Two loop settings alternating in one process on one thread, so that a busy
// machine slows both alike; prints the least CPU time of each over the rounds
// and whether the layouts agree. The first setting is the default; the other
// is the default with one change: "scalar" (the 2-D kernel one pair at a
// time), "prefetch=K", "small-pages" (large arrays without the request for
// huge pages), "no-bands" or "bands=R" (further entries in bands of R rows;
// every setting gives the same layout, which the line says).
void settings_ab(std::size_t n, int iters, int rounds, const std::string& change, int from) {
  const Case c = make_case(n, true);
  const double terms = static_cast<double>(iters) * static_cast<double>(c.nb.rows() + c.mn.rows() + c.fp.rows());
  const tessel::FloatMatrix start = driver_start(c);
  tessel::detail::OptimizerOptions variants[2];
  tessel::detail::Tuning tunings[2];
  if (change == "small-pages") {
    tunings[1].huge_pages = false;
  } else if (change == "no-bands") {
    tunings[1].band_rows = static_cast<std::size_t>(-1);
  } else if (change.rfind("bands=", 0) == 0) {
    tunings[1].band_rows = static_cast<std::size_t>(std::atol(change.c_str() + 6));
  } else if (!gather_change(change, tunings[1])) {
    std::fprintf(stderr, "unknown change '%s'\n", change.c_str());
    return;
  }
  for (auto& v : variants) v.weights = [from](int itr) { return tessel::schedule_weights(itr + from); };
  set_ab_threads();
  double best[2] = {1e300, 1e300}, best_setup[2] = {1e300, 1e300}, best_setup_wall[2] = {1e300, 1e300};
  tessel::FloatMatrix layouts[2];
  for (int r = 0; r < rounds; ++r) {
    for (int v = 0; v < 2; ++v) {
      tessel::detail::set_tuning(tunings[v]);
      const double s0 = cpu_seconds();
      const auto w0 = Clock::now();
      tessel::detail::LayoutOptimizer optimizer(start, c.nb, c.mn, c.fp, variants[v]);
      best_setup[v] = std::min(best_setup[v], cpu_seconds() - s0);
      best_setup_wall[v] = std::min(best_setup_wall[v], seconds_since(w0));
      const double c0 = cpu_seconds();
      optimizer.run(iters);
      best[v] = std::min(best[v], cpu_seconds() - c0);
      layouts[v] = optimizer.layout();
    }
  }
  tessel::set_num_threads(0);
  tessel::detail::set_tuning({});
  std::printf("ab n %zu  iterations %d (schedule from %d)  least cpu of %d rounds: default %.3f s (%.2f ns per pair term), %s %.3f s "
              "(%.2f ns)  layouts %s\n",
              n, iters, from, rounds, best[0], 1e9 * best[0] / terms, change.c_str(), best[1], 1e9 * best[1] / terms,
              layouts[0] == layouts[1] ? "bit-identical" : "DIFFER");
  std::printf("ab n %zu  set-up (pair lists, renumbering, state): least cpu (wall): default %.3f s (%.3f s), %s %.3f s (%.3f s)\n",
              n, best_setup[0], best_setup_wall[0], change.c_str(), best_setup[1], best_setup_wall[1]);
}

// The default loop against one changed setting that leaves the bits as they
// are ("prefetch=K" or "scalar"), alternating iteration by iteration in one
// loop, so that the machine's pace, which drifts over minutes, slows both
// alike; prints the median wall and CPU time of an iteration under each.
void steps_ab(std::size_t n, int pairs_of_iters, const std::string& change, int from) {
  tessel::detail::Tuning settings[2];
  if (!gather_change(change, settings[1])) {
    std::fprintf(stderr, "unknown change '%s'\n", change.c_str());
    return;
  }
  const Case c = make_case(n, true);
  const tessel::FloatMatrix start = driver_start(c);
  set_ab_threads();
  tessel::detail::OptimizerOptions options;
  options.weights = [from](int itr) { return tessel::schedule_weights(itr + from); };
  tessel::detail::LayoutOptimizer optimizer(start, c.nb, c.mn, c.fp, options);
  std::vector<double> wall[2], cpu[2];
  for (int r = 0; r < pairs_of_iters; ++r) {
    for (int v = 0; v < 2; ++v) {
      // Even rounds the default first, odd rounds the change first.
      const int which = r % 2 == 0 ? v : 1 - v;
      tessel::detail::set_tuning(settings[which]);
      const auto w0 = Clock::now();
      const double c0 = cpu_seconds();
      optimizer.run(optimizer.iteration() + 1);
      wall[which].push_back(seconds_since(w0));
      cpu[which].push_back(cpu_seconds() - c0);
    }
  }
  tessel::set_num_threads(0);
  tessel::detail::set_tuning({});
  auto median = [](std::vector<double> x) {
    std::sort(x.begin(), x.end());
    return x.size() % 2 == 1 ? x[x.size() / 2] : 0.5 * (x[x.size() / 2 - 1] + x[x.size() / 2]);
  };
  std::printf("steps-ab n %zu  %d iterations each (schedule from %d), median per iteration: default %.3f s wall "
              "(%.3f s cpu), %s %.3f s wall (%.3f s cpu)  ratio %.3f wall, %.3f cpu\n",
              n, pairs_of_iters, from, median(wall[0]), median(cpu[0]), change.c_str(), median(wall[1]),
              median(cpu[1]), median(wall[1]) / median(wall[0]), median(cpu[1]) / median(cpu[0]));
}

// The optimise phase alone, as the run takes it: the loop object set up from
// the driver's starting layout and run for `iters` iterations of the
// schedule, on BENCH_AB_THREADS threads (default 1); prints wall and CPU
// seconds of the set-up and of the iterations, round by round. Meant to be
// run alternately with another build of the same harness. `bands`: "fitted"
// (the default), "fixed" (8 MiB of rows), "none" or "cache=MiB".
void phase(std::size_t n, int iters, int rounds, const std::string& bands) {
  const Case c = make_case(n, true);
  const tessel::FloatMatrix start = driver_start(c);
  tessel::detail::Tuning how;
  if (bands == "fixed") {
    // The band the loop used while its sums depended on their order: 8 MiB
    // of two-column rows, at most 16 bands.
    how.band_rows = std::max<std::size_t>(std::size_t{1} << 20, (n + 15) / 16);
  } else if (bands == "none") {
    how.band_rows = static_cast<std::size_t>(-1);
  } else if (bands.rfind("cache=", 0) == 0) {
    how.cache_bytes = static_cast<std::size_t>(std::atol(bands.c_str() + 6)) << 20;
  } else if (bands != "fitted") {
    std::fprintf(stderr, "unknown bands '%s'\n", bands.c_str());
    return;
  }
  const tessel::detail::ScopedTuning scoped(how);
  const tessel::detail::OptimizerOptions options;
  set_ab_threads();
  for (int r = 0; r < rounds; ++r) {
    const double s0 = cpu_seconds();
    const auto w0 = Clock::now();
    tessel::detail::LayoutOptimizer optimizer(start, c.nb, c.mn, c.fp, options);
    const double setup_cpu = cpu_seconds() - s0, setup_wall = seconds_since(w0);
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    optimizer.run(iters);
    const double wall = seconds_since(t0), cpu = cpu_seconds() - c0;
    const tessel::FloatMatrix layout = optimizer.layout();
    double check = 0;
    for (const float x : layout.values()) check += x;
    std::printf("phase n %zu  iterations %d  bands %s  threads %s  round %d  set-up %.3f s wall (%.3f s cpu)  "
                "iterations %.3f s wall (%.3f s cpu)  layout sum %.9g\n",
                n, iters, bands.c_str(), std::getenv("BENCH_AB_THREADS") ? std::getenv("BENCH_AB_THREADS") : "1", r,
                setup_wall, setup_cpu, wall, cpu, check);
    std::fflush(stdout);
  }
  tessel::set_num_threads(0);
}

}  // namespace

int main(int argc, char** argv) {
  {
    tessel::Params p;
    p.random_state = 1;  // seeds the "random" start
    tessel::Tessel seed_it(p);
  }
  std::printf("n_dims = 2, 10 + 5 + 20 pairs per point, stored-pairs runs\n");
  if (argc > 1 && std::string(argv[1]) == "ab") {
    settings_ab(argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 200000, argc > 3 ? std::atoi(argv[3]) : 30,
                argc > 4 ? std::atoi(argv[4]) : 5, argc > 5 ? argv[5] : "scalar", argc > 6 ? std::atoi(argv[6]) : 0);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "steps-ab") {
    steps_ab(argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 4000000, argc > 3 ? std::atoi(argv[3]) : 10,
             argc > 4 ? argv[4] : "prefetch=96", argc > 5 ? std::atoi(argv[5]) : 0);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "phase") {
    phase(argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 1000000, argc > 3 ? std::atoi(argv[3]) : 450,
          argc > 4 ? std::atoi(argv[4]) : 1, argc > 5 ? argv[5] : "fitted");
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "levers") {
    levers(100000, 150);
    return 0;
  }
  if (argc > 1) {
    const bool random = argc > 3 && std::string(argv[3]) == "random";
    run_case(static_cast<std::size_t>(std::atol(argv[1])), argc > 2 ? std::atoi(argv[2]) : 450, !random);
    return 0;
  }
  for (bool local : {true, false}) {
    run_case(70000, 450, local);
    run_case(100000, 450, local);
    run_case(1000000, 20, local);
  }
  levers(100000, 150);
  return 0;
}
