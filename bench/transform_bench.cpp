// Placing new rows on a fitted map: quality and speed.
//
//   transform_bench sweep   [mixture rows] [Fashion-MNIST rows]
//   transform_bench figures [mixture rows] [Fashion-MNIST rows] [speed rows N]
//   transform_bench place   0 0 N
//
// Both fit a seeded map on a random half of a labelled set and place the other
// half on it. "sweep" compares placement schedules (iterations, and search
// candidates per new row): 10-NN label accuracy of the placed points (votes of the fitted
// points' labels in the layout) and the median displacement of the fitted rows
// placed again, relative to the layout's extent. "figures" uses the library's
// own schedule through Tessel::transform and adds the leave-one-out 10-NN
// accuracy of a fit on the whole set, then times placing N rows on a map of
// N / 10 against fitting the N rows from scratch, in one run, and reports the
// memory the placement needed beyond what the process held before it.
// Data: a generated cytometry-like mixture of 24 populations of unequal
// sizes, 30 columns; Fashion-MNIST from Debian's dataset-fashion-mnist (a row
// count of 0 skips it).
#include <tessel/tessel.hpp>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gzip_file.hpp"
#include "process_usage.hpp"
#include "model/transform.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tessel::FloatMatrix;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Labelled {
  FloatMatrix X;
  std::vector<int> label;
};

// Cytometry-like events: 24 populations with weights spread over two orders
// of magnitude, own centres and per-column spreads, most columns log-normal.
Labelled cytometry_mixture(std::size_t n, std::size_t d, std::uint64_t seed) {
  tessel::Rng rng(seed);
  constexpr int populations = 24;
  std::vector<double> weight(populations), centre(populations * d), spread(populations * d);
  double total = 0;
  for (int c = 0; c < populations; ++c) total += weight[static_cast<std::size_t>(c)] = std::exp(1.2 * rng.normal());
  for (double& w : weight) w /= total;
  for (double& v : centre) v = 0.6 * rng.normal();
  for (double& v : spread) v = 0.3 + 0.5 * rng.uniform01();
  Labelled out{FloatMatrix(n, d), std::vector<int>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    double u = rng.uniform01();
    std::size_t c = 0;
    while (c + 1 < populations && u >= weight[c]) u -= weight[c++];
    out.label[i] = static_cast<int>(c);
    for (std::size_t k = 0; k < d; ++k) {
      const double z = centre[c * d + k] + spread[c * d + k] * rng.normal();
      out.X(i, k) = static_cast<float>(k % 5 == 4 ? z : std::exp(z));
    }
  }
  return out;
}

std::uint32_t big_endian(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The training and test images with their labels, then a seeded subset of `n`.
Labelled fashion_mnist(const std::string& folder, std::size_t n) {
  std::vector<unsigned char> pixels, labels;
  for (const char* part : {"train", "t10k"}) {
    const auto images = bench::gunzip(folder + "/" + part + "-images-idx3-ubyte.gz");
    const auto names = bench::gunzip(folder + "/" + part + "-labels-idx1-ubyte.gz");
    if (images.size() < 16 || big_endian(images.data()) != 0x803 || names.size() < 8 ||
        big_endian(names.data()) != 0x801) {
      throw std::runtime_error(folder + ": not the Fashion-MNIST idx files");
    }
    pixels.insert(pixels.end(), images.begin() + 16, images.end());
    labels.insert(labels.end(), names.begin() + 8, names.end());
  }
  const std::size_t total = labels.size(), d = 784;
  if (pixels.size() != total * d) throw std::runtime_error(folder + ": image and label counts disagree");
  std::vector<std::size_t> order(total);
  std::iota(order.begin(), order.end(), 0);
  tessel::Rng rng(11);
  for (std::size_t i = total - 1; i > 0; --i) std::swap(order[i], order[rng.uniform(static_cast<std::uint32_t>(i + 1))]);
  n = std::min(n, total);
  Labelled out{FloatMatrix(n, d), std::vector<int>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < d; ++k) out.X(i, k) = pixels[order[i] * d + k];
    out.label[i] = labels[order[i]];
  }
  return out;
}

// Exact k nearest points of a 2-D layout through a uniform grid.
class Grid {
 public:
  explicit Grid(const FloatMatrix& Y) : Y_(Y) {
    lo_[0] = hi_[0] = Y(0, 0);
    lo_[1] = hi_[1] = Y(0, 1);
    for (std::size_t i = 0; i < Y.rows(); ++i) {
      for (int a = 0; a < 2; ++a) {
        lo_[a] = std::min<double>(lo_[a], Y(i, a));
        hi_[a] = std::max<double>(hi_[a], Y(i, a));
      }
    }
    side_ = std::max<std::size_t>(1, static_cast<std::size_t>(std::sqrt(static_cast<double>(Y.rows()) / 4)));
    cell_ = std::max(hi_[0] - lo_[0], hi_[1] - lo_[1]) / static_cast<double>(side_) * 1.0000001 + 1e-12;
    start_.assign(side_ * side_ + 1, 0);
    for (std::size_t i = 0; i < Y.rows(); ++i) ++start_[cell_of(Y(i, 0), Y(i, 1)) + 1];
    std::partial_sum(start_.begin(), start_.end(), start_.begin());
    items_.resize(Y.rows());
    std::vector<std::size_t> fill(start_.begin(), start_.end() - 1);
    for (std::size_t i = 0; i < Y.rows(); ++i) items_[fill[cell_of(Y(i, 0), Y(i, 1))]++] = i;
  }

  double extent() const { return std::max(hi_[0] - lo_[0], hi_[1] - lo_[1]); }

  // The k nearest points to (x, y), leaving out point `skip`.
  std::vector<std::size_t> nearest(double x, double y, std::size_t k, std::size_t skip = SIZE_MAX) const {
    std::vector<std::pair<double, std::size_t>> best;
    const long cx = coord(x, 0), cy = coord(y, 1), n = static_cast<long>(side_);
    for (long ring = 0;; ++ring) {
      for (long gx = cx - ring; gx <= cx + ring; ++gx) {
        for (long gy = cy - ring; gy <= cy + ring; ++gy) {
          if (std::max(std::labs(gx - cx), std::labs(gy - cy)) != ring || gx < 0 || gy < 0 || gx >= n || gy >= n) continue;
          const std::size_t c = static_cast<std::size_t>(gx) * side_ + static_cast<std::size_t>(gy);
          for (std::size_t q = start_[c]; q < start_[c + 1]; ++q) {
            const std::size_t j = items_[q];
            if (j == skip) continue;
            const double dx = Y_(j, 0) - x, dy = Y_(j, 1) - y;
            best.emplace_back(dx * dx + dy * dy, j);
          }
        }
      }
      if (best.size() >= k) {
        std::partial_sort(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(k), best.end());
        best.resize(k);
        // Everything outside the searched rings is at least `ring` cells away.
        const double reach = static_cast<double>(ring) * cell_;
        if (best.back().first <= reach * reach || ring > 2 * n) break;
      }
      if (ring > 2 * n) break;
    }
    std::vector<std::size_t> out;
    for (const auto& b : best) out.push_back(b.second);
    return out;
  }

 private:
  long coord(double v, int a) const {
    return std::clamp(static_cast<long>((v - lo_[a]) / cell_), 0L, static_cast<long>(side_) - 1);
  }
  std::size_t cell_of(double x, double y) const {
    return static_cast<std::size_t>(coord(x, 0)) * side_ + static_cast<std::size_t>(coord(y, 1));
  }
  const FloatMatrix& Y_;
  double lo_[2], hi_[2], cell_;
  std::size_t side_;
  std::vector<std::size_t> start_, items_;
};

// Majority of the labels of `who`; ties go to the smallest label.
int vote(const std::vector<std::size_t>& who, const std::vector<int>& label) {
  std::vector<int> count(256, 0);
  for (const std::size_t j : who) ++count[static_cast<std::size_t>(label[j])];
  return static_cast<int>(std::max_element(count.begin(), count.end()) - count.begin());
}

// Share of placed points whose 10 nearest fitted points vote their label.
double placed_accuracy(const FloatMatrix& fitted, const std::vector<int>& fitted_label, const FloatMatrix& placed,
                       const std::vector<int>& placed_label) {
  const Grid grid(fitted);
  std::size_t right = 0;
  for (std::size_t i = 0; i < placed.rows(); ++i)
    right += vote(grid.nearest(placed(i, 0), placed(i, 1), 10), fitted_label) == placed_label[i];
  return static_cast<double>(right) / static_cast<double>(placed.rows());
}

// Share of points whose 10 nearest other points vote their label.
double leave_one_out_accuracy(const FloatMatrix& Y, const std::vector<int>& label) {
  const Grid grid(Y);
  std::size_t right = 0;
  for (std::size_t i = 0; i < Y.rows(); ++i) right += vote(grid.nearest(Y(i, 0), Y(i, 1), 10, i), label) == label[i];
  return static_cast<double>(right) / static_cast<double>(Y.rows());
}

double median_displacement(const FloatMatrix& fitted, const FloatMatrix& placed) {
  std::vector<double> d(fitted.rows());
  for (std::size_t i = 0; i < fitted.rows(); ++i)
    d[i] = std::hypot(placed(i, 0) - fitted(i, 0), placed(i, 1) - fitted(i, 1));
  std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2), d.end());
  return d[d.size() / 2] / Grid(fitted).extent();
}

struct Split {
  Labelled fit, rest;
};

Split halves(const Labelled& all, std::uint64_t seed) {
  std::vector<std::size_t> order(all.label.size());
  std::iota(order.begin(), order.end(), 0);
  tessel::Rng rng(seed);
  for (std::size_t i = order.size() - 1; i > 0; --i) std::swap(order[i], order[rng.uniform(static_cast<std::uint32_t>(i + 1))]);
  const std::size_t half = order.size() / 2, d = all.X.cols();
  Split s{{FloatMatrix(half, d), {}}, {FloatMatrix(order.size() - half, d), {}}};
  for (std::size_t q = 0; q < order.size(); ++q) {
    Labelled& to = q < half ? s.fit : s.rest;
    const std::size_t r = q < half ? q : q - half;
    std::copy_n(all.X.data() + order[q] * d, d, to.X.data() + r * d);
    to.label.push_back(all.label[order[q]]);
  }
  return s;
}

tessel::Tessel seeded_estimator() {
  tessel::Params p;
  p.random_state = 7;
  return tessel::Tessel(p);
}

void sweep(const char* name, const Labelled& all) {
  const Split s = halves(all, 5);
  tessel::Tessel est = seeded_estimator();
  auto t = Clock::now();
  est.fit(s.fit.X);
  std::printf("%s: %zu rows, %zu columns; map of %zu fitted in %.1f s\n", name, all.X.rows(), all.X.cols(),
              s.fit.X.rows(), seconds_since(t));
  const tessel::Model& model = *est.model_;
  const auto index = tessel::detail::build_placement_index(model);
  const std::uint64_t base = tessel::detail::placement_base(model);
  std::printf("  %6s %10s %10s %12s %8s\n", "iters", "candidates", "accuracy", "displacement", "seconds");
  for (const int extra : {50, 30, 15}) {
    for (const int iters : {0, 25, 50, 75, 100}) {
      tessel::detail::PlacementSchedule schedule;
      schedule.iterations = iters;
      schedule.extra_candidates = extra;
      t = Clock::now();
      const FloatMatrix placed = tessel::detail::transform_rows(model, index, s.rest.X, base, schedule);
      const double secs = seconds_since(t);
      const FloatMatrix again = tessel::detail::transform_rows(model, index, s.fit.X, base, schedule);
      std::printf("  %6d %10d %10.4f %12.5f %8.2f\n", iters, model.n_neighbors + extra,
                  placed_accuracy(est.embedding_, s.fit.label, placed, s.rest.label),
                  median_displacement(est.embedding_, again), secs);
      std::fflush(stdout);
    }
  }
}

void quality(const char* name, const Labelled& all) {
  const Split s = halves(all, 5);
  tessel::Tessel half = seeded_estimator();
  auto t = Clock::now();
  half.fit(s.fit.X);
  const double fit_s = seconds_since(t);
  t = Clock::now();
  const FloatMatrix placed = half.transform(s.rest.X);
  const double place_s = seconds_since(t);
  const FloatMatrix again = half.transform(s.fit.X);
  const double acc = placed_accuracy(half.embedding_, s.fit.label, placed, s.rest.label);
  const double moved = median_displacement(half.embedding_, again);
  tessel::Tessel whole = seeded_estimator();
  whole.fit(all.X);
  const double loo = leave_one_out_accuracy(whole.embedding_, all.label);
  std::printf("%s (%zu rows, %zu columns): map of %zu fitted in %.1f s, %zu placed in %.1f s\n", name,
              all.X.rows(), all.X.cols(), s.fit.X.rows(), fit_s, s.rest.X.rows(), place_s);
  std::printf("  10-NN accuracy of placed points %.4f, leave-one-out of a whole fit %.4f, difference %+.4f\n", acc,
              loo, acc - loo);
  std::printf("  fitted rows placed again: median displacement %.5f of the layout's extent\n", moved);
  std::fflush(stdout);
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}

// Only the placement of n rows on a map of n / 10 (for profiling).
void place_only(std::size_t n) {
  const Labelled all = cytometry_mixture(n, 30, 21);
  const Labelled map_rows = cytometry_mixture(n / 10, 30, 22);
  tessel::Tessel est = seeded_estimator();
  auto t = Clock::now();
  est.fit(map_rows.X);
  std::printf("place: map of %zu rows fitted in %.1f s\n", n / 10, seconds_since(t));
  t = Clock::now();
  est.transform(FloatMatrix(1, 30));
  std::printf("  search index built in %.2f s\n", seconds_since(t));
  t = Clock::now();
  double cpu = bench::cpu_seconds();
  const FloatMatrix placed = est.transform(all.X);
  std::printf("  placing %zu rows: %.2f s wall, %.2f s cpu\n", n, seconds_since(t), bench::cpu_seconds() - cpu);
  // Other schedules on the same index, when asked for: iterations and
  // candidates beyond n_neighbors, as pairs in TESSEL_BENCH_SCHEDULES.
  const char* asked = std::getenv("TESSEL_BENCH_SCHEDULES");
  if (asked == nullptr) return;
  const tessel::Model& model = *est.model_;
  const auto index = tessel::detail::build_placement_index(model);
  std::istringstream in(asked);
  tessel::detail::PlacementSchedule schedule;
  while (in >> schedule.iterations >> schedule.extra_candidates) {
    t = Clock::now();
    cpu = bench::cpu_seconds();
    tessel::detail::transform_rows(model, index, all.X, tessel::detail::placement_base(model), schedule);
    std::printf("  %d iterations, %d candidates: %.2f s wall, %.2f s cpu\n", schedule.iterations,
                model.n_neighbors + schedule.extra_candidates, seconds_since(t), bench::cpu_seconds() - cpu);
  }
}

void speed(std::size_t n) {
  const Labelled all = cytometry_mixture(n, 30, 21);
  const Labelled map_rows = cytometry_mixture(n / 10, 30, 22);
  tessel::Tessel est = seeded_estimator();
  auto t = Clock::now();
  est.fit(map_rows.X);
  std::printf("speed: map of %zu rows fitted in %.1f s\n", n / 10, seconds_since(t));
  t = Clock::now();
  est.transform(FloatMatrix(map_rows.X.rows() > 0 ? 1 : 0, 30));  // builds the search index
  const double build_s = seconds_since(t);
  {
    // The model file with its stored index: size, and what a placing job
    // spends on it before its first row, against building the index.
    t = Clock::now();
    const std::vector<std::uint8_t> bytes = est.save_to_bytes();
    const double save_s = seconds_since(t);
    t = Clock::now();
    const tessel::Tessel loaded = tessel::Tessel::load_from_bytes(bytes);
    const double load_s = seconds_since(t);
    t = Clock::now();
    loaded.transform(FloatMatrix(1, 30));
    const double ready_s = seconds_since(t);
    std::printf("  model: %zu bytes (%.0f per fitted row), written in %.2f s; loaded in %.2f s, index from the file "
                "ready in %.2f s against %.2f s to build it\n",
                bytes.size(), static_cast<double>(bytes.size()) / static_cast<double>(map_rows.X.rows()), save_s,
                load_s, ready_s, build_s);
  }
  // Peak memory of the placement: the resident size sampled while it runs
  // (the process's high-water mark may stem from the fit before it).
  const long before = status_kib("VmRSS:");
  std::atomic<bool> placing{true};
  long peak = before;
  std::thread sampler([&] {
    while (placing) {
      peak = std::max(peak, status_kib("VmRSS:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  t = Clock::now();
  double cpu = bench::cpu_seconds();
  const FloatMatrix placed = est.transform(all.X);
  const double place_s = seconds_since(t), place_cpu = bench::cpu_seconds() - cpu;
  placing = false;
  sampler.join();
  peak = std::max(peak, status_kib("VmRSS:"));
  std::printf("  placing %zu rows: %.1f s wall, %.1f s cpu; peak %.1f MiB above the %.1f MiB held before "
              "(%.0f bytes per new row)\n",
              n, place_s, place_cpu, (peak - before) / 1024.0, before / 1024.0,
              1024.0 * static_cast<double>(peak - before) / static_cast<double>(n));
  std::fflush(stdout);
  tessel::Tessel scratch = seeded_estimator();
  t = Clock::now();
  cpu = bench::cpu_seconds();
  scratch.fit(all.X);
  const double fit_s = seconds_since(t), fit_cpu = bench::cpu_seconds() - cpu;
  std::printf("  fitting the %zu rows from scratch: %.1f s wall, %.1f s cpu; placing / fitting = %.3f wall, %.3f cpu\n",
              n, fit_s, fit_cpu, place_s / fit_s, place_cpu / fit_cpu);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "figures";
  const std::size_t mixture_rows = argc > 2 ? std::stoul(argv[2]) : 20000;
  const std::size_t fashion_rows = argc > 3 ? std::stoul(argv[3]) : 20000;
  const std::size_t speed_rows = argc > 4 ? std::stoul(argv[4]) : 200000;
  const std::string folder = "/usr/share/datasets/fashion-mnist";
  if (mode == "sweep") {
    if (mixture_rows > 0) sweep("mixture", cytometry_mixture(mixture_rows, 30, 3));
    if (fashion_rows > 0) sweep("Fashion-MNIST", fashion_mnist(folder, fashion_rows));
  } else if (mode == "place") {
    place_only(speed_rows);
  } else {
    if (mixture_rows > 0) quality("mixture", cytometry_mixture(mixture_rows, 30, 3));
    if (fashion_rows > 0) quality("Fashion-MNIST", fashion_mnist(folder, fashion_rows));
    if (speed_rows > 0) speed(speed_rows);
  }
  return 0;
}
