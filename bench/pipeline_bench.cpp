// The tool's pipeline phase by phase on one event table (cytometry layout),
// with the tool's defaults (10 neighbours, MN ratio 0.5, further ratio 2, two
// dimensions), unseeded as the tool runs.
//   pipeline_bench <event table.csv> <case name> [threads] [output.csv]
// (environment: BENCH_STOP_AFTER=<phase> stops after that phase;
// BENCH_SMALL_PAGES=1 leaves out the request for huge pages, to compare)
// Prints per phase its wall and CPU seconds and the most memory it held, then
// one line "BENCH case=... threads=... <phase>_s=... <phase>_cpu_s=...
// <phase>_mib=... total_s=... peak_rss_mib=... peak_mode=phase|so_far".
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tessel/tessel.hpp>

#include "output/embedding_table.hpp"
#include "csv/event_table.hpp"
#include "system/tuning.hpp"
#include "job.hpp"
#include "pairs/candidate_search.hpp"
#include "pairs/neighbor_selection.hpp"
#include "process_usage.hpp"
#include "fit/run_driver.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using bench::cpu_seconds;
using bench::peak_rss_kib;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pipeline_bench <event table.csv> <case name> [threads] [output.csv]\n");
    return 2;
  }
  const std::string input = argv[1], name = argv[2];
  const int threads = argc > 3 ? std::atoi(argv[3]) : 2;
  const std::string output = argc > 4 ? argv[4] : "/tmp/tessel_pipeline_bench_out.csv";
  tessel::set_num_threads(threads);
  const char* small_pages = std::getenv("BENCH_SMALL_PAGES");
  if (small_pages != nullptr && std::string(small_pages) == "1") tessel::detail::set_tuning({.huge_pages = false});

  // Each phase's wall time, and the CPU time of all threads beside it: on a
  // shared machine the CPU time is the steadier figure for comparing changes.
  // Memory: the peak resident size reached during the phase, where the
  // kernel lets the process restart its high-water mark; elsewhere the
  // high-water mark of the whole run so far (peak_mode=so_far), with the
  // resident size at the phase's end beside it.
  // BENCH_STOP_AFTER=<phase> ends the run after that phase.
  const char* stop_after = std::getenv("BENCH_STOP_AFTER");
  struct Phase {
    const char* label;
    double wall, cpu;
    long peak_kib, end_kib;
  };
  std::vector<Phase> phases;
  bool per_phase_peak = bench::reset_peak();
  auto mark = Clock::now();
  double cpu_mark = cpu_seconds();
  const auto start = mark;
  auto phase = [&](const char* label) {
    const auto now = Clock::now();
    const double cpu = cpu_seconds();
    const Phase p{label, std::chrono::duration<double>(now - mark).count(), cpu - cpu_mark, bench::high_water_kib(),
                  bench::current_rss_kib()};
    phases.push_back(p);
    std::fprintf(stderr, "  %-12s %8.2f s wall %8.2f s CPU %8.1f MiB peak%s %8.1f MiB at end\n", label, p.wall, p.cpu,
                 static_cast<double>(p.peak_kib) / 1024.0, per_phase_peak ? "      " : " so far", static_cast<double>(p.end_kib) / 1024.0);
    if (per_phase_peak) per_phase_peak = bench::reset_peak();
    mark = Clock::now();
    cpu_mark = cpu_seconds();
    return stop_after != nullptr && std::string(stop_after) == label;
  };

  auto report = [&]() {
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("BENCH case=%s threads=%d", name.c_str(), threads);
    for (const Phase& p : phases) std::printf(" %s_s=%.2f %s_cpu_s=%.2f %s_mib=%ld", p.label, p.wall, p.label, p.cpu, p.label, p.peak_kib / 1024);
    // Restarting the high-water mark restarts the kernel's peak figure too,
    // so the run's peak is the largest phase peak.
    long peak_kib = peak_rss_kib();
    for (const Phase& p : phases) peak_kib = std::max(peak_kib, p.peak_kib);
    std::printf(" total_s=%.2f peak_rss_mib=%ld peak_mode=%s\n", total, peak_kib / 1024, per_phase_peak ? "phase" : "so_far");
    return 0;
  };

  try {
    tessel_script::ReadOptions options;
    tessel_script::EventTable table = tessel_script::read_event_table(input, options);
    if (phase("read")) return report();

    const int n_neighbors = 10, n_MN = 5, n_FP = 20;
    tessel::Tessel estimator{tessel::Params{}};  // clears the process-wide random state, as the tool does
    tessel::FloatMatrix X = std::move(table.measurements);
    const bool reduced = tessel::preprocess(X, "euclidean", true, 0, false);
    if (phase("preprocess")) return report();

    const int n = static_cast<int>(X.rows());
    const int extra = std::min(n_neighbors + tessel::detail::neighbor_extra, n - 1);
    tessel::PairArray pair_neighbors;
    {
      tessel::detail::NeighborIndex index =
          tessel::detail::build_index(X, tessel::detail::Metric::euclidean, std::nullopt);
      // As the tool fits (no model kept): the rows are let go while the index
      // holds them and taken back out of it once the choices are made.
      const std::size_t cols = X.cols();
      X = tessel::FloatMatrix();
      if (phase("index_build")) return report();
      tessel::detail::CandidateItems cand = tessel::detail::query_candidate_items(index, extra);
      if (phase("queries")) return report();
      pair_neighbors = tessel::detail::select_neighbors(std::move(index), std::move(cand), n_neighbors,
                                                        [&](const tessel::detail::NeighborIndex& built) {
                                                          X = tessel::detail::rows_of_index(built, cols);
                                                        })
                           .pair_neighbors;
    }
    if (phase("selection")) return report();

    tessel::PairArray pair_MN = tessel::sample_MN_pair(X, n_MN);
    tessel::PairArray pair_FP = tessel::sample_FP_pair(X, pair_neighbors, n_neighbors, n_FP);
    if (phase("sampling")) return report();

    tessel::Init init = std::string("pca");
    if (reduced) {  // the run starts from the reduction's leading scores, as a fit does
      tessel::FloatMatrix Y(X.rows(), 2);
      for (std::size_t i = 0; i < X.rows(); ++i)
        for (int k = 0; k < 2; ++k) Y(i, static_cast<std::size_t>(k)) = X(i, static_cast<std::size_t>(k));
      init = std::move(Y);
    }
    // The optimise phase split where the loop's progress reports fall: the
    // set-up with the first 10 iterations, the rest of the first 200 (MN
    // pairs in) and the last 250. Reports every 10 iterations cost nothing
    // measurable beside an iteration.
    struct Stage {
      double wall, cpu;
    };
    std::vector<std::pair<double, Stage>> stages;
    auto note_stage = [&](std::string_view what, double fraction) {
      const double itr = std::round(fraction * 450.0);
      if (what != "optimize" || std::abs(fraction * 450.0 - itr) > 1e-6) return;
      if (itr != 0.0 && itr != 10.0 && itr != 200.0 && itr != 450.0) return;
      if (!stages.empty() && stages.back().first >= itr) return;
      stages.emplace_back(itr, Stage{std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds()});
    };
    // As the tool fits: the pairs are not kept once the loop has its lists,
    // and the rows go once the starting layout is taken.
    tessel::RunResult run = tessel::detail::run_embedding(X, 2, n_neighbors, n_MN, n_FP, std::move(pair_neighbors),
                                                          std::move(pair_MN), std::move(pair_FP), "euclidean", 1.0,
                                                          450, init, true, false, false, 0, note_stage,
                                                          /*keep_pairs=*/false, /*release_rows=*/true);
    for (std::size_t s = 1; s < stages.size(); ++s) {
      std::fprintf(stderr, "    iterations %3.0f-%3.0f%s %8.2f s wall %8.2f s CPU\n", stages[s - 1].first, stages[s].first,
                   stages[s - 1].first == 0.0 ? " with set-up" : "            ", stages[s].second.wall - stages[s - 1].second.wall,
                   stages[s].second.cpu - stages[s - 1].second.cpu);
    }
    if (phase("optimise")) return report();

    tessel_script::shift_to_one(run.embedding);
    tessel_script::write_embedding_table(output, tessel_script::Layout::cytometry,
                                         tessel_script::embedding_column_names(2, "bench"), {}, run.embedding);
    phase("write");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pipeline_bench: %s\n", e.what());
    return 1;
  }

  return report();
}
