// The neighbour index alone, step by step: the rows' locality order, the
// items added, the trees built (these on the library's threads), and the
// items' searches one at a time and two at a time (the same answers either
// way; on one thread, the bench's own loop).
//   index_bench <event table.csv> [rounds] [items searched]
// (environment: BENCH_NO_BUILD=1 stops after the items are added)
// Prints each step's wall and CPU seconds; on a shared machine the CPU time
// is the steadier figure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <tessel/tessel.hpp>

#include "index/annoy_index.hpp"
#include "csv/event_table.hpp"
#include "index/row_locality.hpp"
#include "pairs/candidate_search.hpp"
#include "system/parallel.hpp"
#include "process_usage.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tessel::detail::AnnoyIndex;

struct Timer {
  Clock::time_point wall = Clock::now();
  double cpu = bench::cpu_seconds();
  void print(const char* what) const {
    std::printf("  %-28s %8.2f s wall %8.2f s CPU\n", what,
                std::chrono::duration<double>(Clock::now() - wall).count(), bench::cpu_seconds() - cpu);
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: index_bench <event table.csv> [rounds] [items searched]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  tessel_script::ReadOptions options;
  tessel::FloatMatrix X = tessel_script::read_event_table(argv[1], options).measurements;
  tessel::preprocess(X, "euclidean", true, 0, false);
  const std::size_t n = X.rows();
  const std::size_t searched = argc > 3 ? std::min<std::size_t>(n, std::strtoull(argv[3], nullptr, 10)) : n;
  const std::size_t count = 10 + tessel::detail::neighbor_extra + 1;
  std::printf("index_bench: %zu rows x %zu columns, %d threads, %zu items searched\n", n, X.cols(),
              tessel::num_threads(), searched);
  Timer ordered;
  const std::vector<std::int32_t> row_of = tessel::detail::rows_by_locality(X);
  ordered.print("locality order");
  for (int round = 0; round < rounds; ++round) {
    std::printf("round %d\n", round + 1);
    AnnoyIndex index(tessel::detail::Metric::euclidean, static_cast<int>(X.cols()));
    index.set_seed(1);
    Timer added;
    index.add_rows(X, row_of);
    added.print("items added");
    if (std::getenv("BENCH_NO_BUILD") != nullptr) return 0;
    Timer built;
    index.build(tessel::detail::neighbor_trees);
    built.print("trees built");
    for (const std::int64_t group : {1, 2}) {
      Timer t;
      tessel::parallel_for_chunked((static_cast<std::int64_t>(searched) + group - 1) / group, [&](std::int64_t g) {
        thread_local std::vector<std::int32_t> found[2];
        thread_local std::vector<float> distances[2];
        const auto a = static_cast<std::int32_t>(g * group);
        if (group == 2 && static_cast<std::size_t>(a) + 1 < searched) {
          index.search_two(a, a + 1, count, found[0], distances[0], found[1], distances[1]);
        } else {
          index.search(a, count, found[0], distances[0]);
        }
      }, 16);
      t.print(group == 1 ? "searches one at a time" : "searches two at a time");
    }
  }
  return 0;
}
