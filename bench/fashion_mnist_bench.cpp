// Times a whole embedding of Fashion-MNIST (70,000 images of 28 x 28 pixels,
// training and test sets together) phase by phase, on 1 and 2 threads, and
// reports the peak resident memory. Reads the gzip'ed idx files of Debian's
// dataset-fashion-mnist package (scripts/setup.sh bench) through `gzip -dc`.
// Then compares the neighbour search with items in row order and in locality
// order, on Fashion-MNIST and on a generated 100,000 x 30 cytometry-like
// mixture of skewed clusters.
//   fashion_mnist_bench [data folder|-] [rows to use] [mixture rows]
// A folder of "-" skips Fashion-MNIST.
#include <tessel/tessel.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/annoy_index.hpp"
#include "pairs/candidate_search.hpp"
#include "process_usage.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using bench::cpu_seconds;
using bench::peak_rss_mib;

// Wall and CPU time of one phase; on a shared machine the CPU seconds (summed
// over threads) show the work done when the wall time mostly shows waiting.
struct Phase {
  Clock::time_point wall = Clock::now();
  double cpu = cpu_seconds();
  void report(const char* name) {
    std::printf("  %-42s: %8.2f s wall, %8.2f s cpu\n", name,
                std::chrono::duration<double>(Clock::now() - wall).count(), cpu_seconds() - cpu);
    wall = Clock::now();
    cpu = cpu_seconds();
  }
};

std::uint32_t big_endian(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Appends the images of one gzip'ed idx3 file to `pixels`; returns the count.
std::size_t read_images(const std::string& path, std::vector<float>& pixels) {
  FILE* pipe = popen(("gzip -dc '" + path + "'").c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run gzip on " + path);
  unsigned char header[16];
  if (std::fread(header, 1, 16, pipe) != 16 || big_endian(header) != 0x803) {
    pclose(pipe);
    throw std::runtime_error(path + " is not an idx3 image file");
  }
  const std::size_t count = big_endian(header + 4), size = std::size_t{big_endian(header + 8)} * big_endian(header + 12);
  std::vector<unsigned char> raw(count * size);
  const std::size_t got = std::fread(raw.data(), 1, raw.size(), pipe);
  pclose(pipe);
  if (got != raw.size()) throw std::runtime_error(path + " is truncated");
  pixels.insert(pixels.end(), raw.begin(), raw.end());
  return count;
}

// Cytometry-like events: clusters of very unequal sizes, each with its own
// centre and per-column spread, most columns log-normal (skewed), rows in
// random cluster order as a cytometer records them.
tessel::FloatMatrix cytometry_mixture(std::size_t n, std::size_t d, std::uint64_t seed) {
  tessel::Rng rng(seed);
  constexpr int clusters = 15;
  std::vector<double> weight(clusters), centre(clusters * d), spread(clusters * d);
  double total = 0;
  for (int c = 0; c < clusters; ++c) total += weight[static_cast<std::size_t>(c)] = std::exp(2.0 * rng.normal());
  for (double& w : weight) w /= total;
  for (double& v : centre) v = 2.0 * rng.normal();
  for (double& v : spread) v = 0.2 + 0.5 * rng.uniform01();
  tessel::FloatMatrix X(n, d);
  for (std::size_t i = 0; i < n; ++i) {
    double u = rng.uniform01();
    std::size_t c = 0;
    while (c + 1 < clusters && u >= weight[c]) u -= weight[c++];
    for (std::size_t k = 0; k < d; ++k) {
      const double z = centre[c * d + k] + spread[c * d + k] * rng.normal();
      X(i, k) = static_cast<float>(k % 5 == 4 ? z : std::exp(z));  // every fifth column symmetric
    }
  }
  return X;
}

// Index build and queries with items in row order, then in locality order,
// on the current thread count; prints the share of candidates both find.
void compare_item_orders(const tessel::FloatMatrix& X, std::int64_t seed, int extra) {
  using tessel::detail::ItemOrder;
  std::vector<tessel::detail::Candidates> found;
  for (const ItemOrder order : {ItemOrder::rows, ItemOrder::locality}) {
    const char* name = order == ItemOrder::rows ? "row order" : "locality order";
    Phase phase;
    const tessel::detail::NeighborIndex index =
        tessel::detail::build_index(X, tessel::detail::Metric::euclidean, seed, order);
    phase.report((std::string("index build, ") + name).c_str());
    found.push_back(tessel::detail::query_candidates(index, extra));
    phase.report((std::string("queries, ") + name).c_str());
  }
  std::size_t shared = 0;
  std::vector<std::int32_t> a, b, common;
  for (std::size_t i = 0; i < X.rows(); ++i) {
    a.assign(found[0].nbrs.row(i).begin(), found[0].nbrs.row(i).end());
    b.assign(found[1].nbrs.row(i).begin(), found[1].nbrs.row(i).end());
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    common.clear();
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(common));
    shared += common.size();
  }
  std::printf("  candidates found by both orders: %.4f\n",
              static_cast<double>(shared) / static_cast<double>(X.rows() * static_cast<std::size_t>(extra)));
}

}  // namespace

// Fashion-MNIST phase by phase (unless `search_only`), then the two item
// orders of the neighbour search on its reduced rows.
int fashion_mnist(const std::string& folder, std::size_t rows, bool search_only) {
  std::vector<float> pixels;
  std::size_t n = 0;
  try {
    n += read_images(folder + "/train-images-idx3-ubyte.gz", pixels);
    n += read_images(folder + "/t10k-images-idx3-ubyte.gz", pixels);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n(install the data with: scripts/setup.sh bench)\n", e.what());
    return 1;
  }
  const std::size_t d = pixels.size() / n;
  n = std::min(n, rows);
  pixels.resize(n * d);
  const tessel::FloatMatrix data(n, d, std::move(pixels));
  const int n_neighbors = 10, n_MN = 5, n_FP = 20;
  const std::int64_t seed = 42;
  std::printf("Fashion-MNIST: %zu x %zu, n_neighbors %d, n_MN %d, n_FP %d, seed %lld\n", n, d, n_neighbors, n_MN,
              n_FP, static_cast<long long>(seed));

  tessel::Params params;
  params.random_state = seed;
  tessel::Tessel estimator(params);  // sets the process-wide random state

  {
    tessel::set_num_threads(2);
    std::printf("\nneighbour search by item order, 2 threads\n");
    tessel::FloatMatrix X = data;
    Phase phase;
    tessel::preprocess(X, "euclidean", true, seed, false);
    phase.report("preprocessing (centre, truncated SVD)");
    compare_item_orders(X, seed, std::min(n_neighbors + tessel::detail::neighbor_extra, static_cast<int>(n) - 1));
  }
  if (search_only) return 0;

  std::vector<tessel::Pairs> pairs_by_threads;
  for (const int threads : {1, 2}) {
    tessel::set_num_threads(threads);
    std::printf("\n%d thread%s\n", threads, threads > 1 ? "s" : "");

    tessel::FloatMatrix X = data;
    Phase phase;
    const bool reduced = tessel::preprocess(X, "euclidean", true, seed, false);
    phase.report("preprocessing (centre, truncated SVD)");
    if (!reduced) return 1;

    const auto index = tessel::detail::build_index(X, tessel::detail::Metric::euclidean, seed);
    phase.report("index build (20 trees)");

    const int extra = std::min(n_neighbors + tessel::detail::neighbor_extra, static_cast<int>(n) - 1);
    const tessel::detail::Candidates cand = tessel::detail::query_candidates(index, extra);
    phase.report("queries");

    const std::vector<float> sig = tessel::detail::local_scales(cand.knn_distances);
    const tessel::FloatMatrix scaled = tessel::scale_dist(cand.knn_distances, sig, cand.nbrs);
    tessel::Pairs pairs;
    pairs.pair_neighbors = tessel::sample_neighbors_pair(X, scaled, cand.nbrs, n_neighbors);
    phase.report("scaling + selection");

    pairs.pair_MN = tessel::sample_MN_pair_deterministic(X, n_MN, seed);
    pairs.pair_FP = tessel::sample_FP_pair_deterministic(X, pairs.pair_neighbors, n_neighbors, n_FP, seed);
    phase.report("MN + further sampling");

    tessel::FloatMatrix Xrun = X;
    const tessel::RunResult run = tessel::tessel(Xrun, 2, n_neighbors, n_MN, n_FP, pairs.pair_neighbors,
                                                 pairs.pair_MN, pairs.pair_FP, "euclidean", 1.0, 450,
                                                 std::string("pca"), true, false, false, seed);
    phase.report("optimisation (450 iterations)");

    tessel::Tessel whole(params);
    const tessel::FloatMatrix Y = whole.embed(data);
    phase.report("whole fit through the estimator");
    std::printf("  same pairs as the phases above: %s\n",
                *whole.pair_neighbors == pairs.pair_neighbors && *whole.pair_MN == pairs.pair_MN &&
                        *whole.pair_FP == pairs.pair_FP
                    ? "yes"
                    : "NO");
    pairs_by_threads.push_back(std::move(pairs));
  }
  const auto& a = pairs_by_threads[0];
  const auto& b = pairs_by_threads[1];
  std::printf("\npairs identical for 1 and 2 threads: %s\n",
              a.pair_neighbors == b.pair_neighbors && a.pair_MN == b.pair_MN && a.pair_FP == b.pair_FP ? "yes" : "NO");
  return 0;
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // phase lines appear as they finish, also when redirected
  const std::string folder = argc > 1 ? argv[1] : "/usr/share/datasets/fashion-mnist";
  const std::size_t rows = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 70000;
  const std::size_t mixture_rows = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100000;
  const bool search_only = argc > 4 && std::string(argv[4]) == "search";
  int status = 0;
  if (folder != "-") status = fashion_mnist(folder, rows, search_only);

  if (mixture_rows > 0) {
    const std::int64_t seed = 42;
    tessel::Params params;
    params.random_state = seed;
    tessel::Tessel estimator(params);
    tessel::FloatMatrix X = cytometry_mixture(mixture_rows, 30, 2024);
    std::printf("\ngenerated cytometry-like mixture: %zu x 30, seed %lld\n", mixture_rows,
                static_cast<long long>(seed));
    tessel::preprocess(X, "euclidean", true, seed, false);
    for (const int threads : {1, 2}) {
      tessel::set_num_threads(threads);
      std::printf("\nneighbour search by item order, %d thread%s\n", threads, threads > 1 ? "s" : "");
      compare_item_orders(X, seed, 60);
    }
    tessel::set_num_threads(1);
    Phase phase;
    const tessel::Pairs one = tessel::generate_pair(X, 10, 5, 20, "euclidean", false);
    phase.report("generate_pair, 1 thread");
    tessel::set_num_threads(2);
    const tessel::Pairs two = tessel::generate_pair(X, 10, 5, 20, "euclidean", false);
    phase.report("generate_pair, 2 threads");
    std::printf("  pairs identical for 1 and 2 threads: %s\n",
                one.pair_neighbors == two.pair_neighbors && one.pair_MN == two.pair_MN && one.pair_FP == two.pair_FP
                    ? "yes"
                    : "NO");
  }
  std::printf("\npeak resident memory: %ld MiB\n", peak_rss_mib());
  return status;
}
