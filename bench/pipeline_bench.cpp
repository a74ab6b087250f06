// The tool's pipeline phase by phase on one event table (cytometry layout),
// with the tool's defaults (10 neighbours, MN ratio 0.5, further ratio 2, two
// dimensions), unseeded as the tool runs.
//   pipeline_bench <event table.csv> <case name> [threads] [output.csv]
// (environment: BENCH_STOP_AFTER=<phase> stops after that phase)
// Prints one line "BENCH case=... threads=... <phase>_s=... total_s=... peak_rss_mib=...".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <tessel/tessel.hpp>

#include "embedding_table.hpp"
#include "event_table.hpp"
#include "job.hpp"
#include "neighbor_pairs.hpp"
#include "process_usage.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using bench::cpu_seconds;
using bench::peak_rss_mib;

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

  // Each phase's wall time, and the CPU time of all threads beside it: on a
  // shared machine the CPU time is the steadier figure for comparing changes.
  // BENCH_STOP_AFTER=<phase> ends the run after that phase.
  const char* stop_after = std::getenv("BENCH_STOP_AFTER");
  std::vector<std::pair<const char*, double>> phases;
  auto mark = Clock::now();
  double cpu_mark = cpu_seconds();
  const auto start = mark;
  auto phase = [&](const char* label) {
    const auto now = Clock::now();
    const double cpu = cpu_seconds();
    phases.emplace_back(label, std::chrono::duration<double>(now - mark).count());
    std::fprintf(stderr, "  %-12s %8.2f s wall %8.2f s CPU\n", label, phases.back().second, cpu - cpu_mark);
    mark = now;
    cpu_mark = cpu;
    return stop_after != nullptr && std::string(stop_after) == label;
  };

  auto report = [&]() {
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("BENCH case=%s threads=%d", name.c_str(), threads);
    for (const auto& [label, seconds] : phases) std::printf(" %s_s=%.2f", label, seconds);
    std::printf(" total_s=%.2f peak_rss_mib=%ld\n", total, peak_rss_mib());
    return 0;
  };

  try {
    tessel_script::ReadOptions options;
    tessel_script::EventTable table = tessel_script::read_event_table(input, options);
    if (phase("read")) return report();

    const int n_neighbors = 10, n_MN = 5, n_FP = 20;
    tessel::Tessel estimator{tessel::Params{}};  // clears the process-wide random state, as the tool does
    tessel::FloatMatrix X = table.measurements;
    table.measurements = tessel::FloatMatrix();
    const bool reduced = tessel::preprocess(X, "euclidean", true, 0, false);
    if (phase("preprocess")) return report();

    const int n = static_cast<int>(X.rows());
    const int extra = std::min(n_neighbors + tessel::detail::neighbor_extra, n - 1);
    tessel::detail::Candidates cand;
    {
      const tessel::detail::NeighborIndex index =
          tessel::detail::build_index(X, tessel::detail::Metric::euclidean, std::nullopt);
      if (phase("index_build")) return report();
      cand = tessel::detail::query_candidates(index, extra);
      if (phase("queries")) return report();
    }
    const std::vector<float> sig = tessel::detail::local_scales(cand.knn_distances);
    tessel::PairArray pair_neighbors;
    {
      const tessel::FloatMatrix scaled = tessel::scale_dist(cand.knn_distances, sig, cand.nbrs);
      pair_neighbors = tessel::sample_neighbors_pair(X, scaled, cand.nbrs, n_neighbors);
    }
    cand = tessel::detail::Candidates();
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
    tessel::RunResult run = tessel::tessel(X, 2, n_neighbors, n_MN, n_FP, std::move(pair_neighbors),
                                           std::move(pair_MN), std::move(pair_FP), "euclidean", 1.0, 450, init,
                                           true, false, false, 0);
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
