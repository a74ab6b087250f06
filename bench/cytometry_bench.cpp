// Speed of the cytometry preparation: logicle and compensation per value, and
// the whole default preparation of a flow sample against the fit of the same
// rows, so its added share of a run can be read off.
//   cytometry_bench [events=1000000] [threads=4] [fit=1]
// Prints one line per figure, then "BENCH ..." with all of them. Each timing is
// the best of three runs side by side (the machine is shared).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <tessel/cytometry.hpp>
#include <tessel/preparation.hpp>
#include <tessel/tessel.hpp>
#include <tessel/threads.hpp>

#include "flow_sample.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace cy = tessel::cytometry;

template <class F>
double best_of_three(F&& f) {
  double best = 1e300;
  for (int k = 0; k < 3; ++k) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t events = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  const bool fit = argc > 3 ? std::atoi(argv[3]) != 0 : true;

  // Logicle over values spread evenly on its own scale (negatives to beyond T).
  const cy::LogicleParams p{262144, 0.7, 4.5, 0};
  const std::size_t n = 10000000;
  std::vector<float> x(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = static_cast<float>(cy::logicle_inverse(-0.1 + 1.15 * static_cast<double>(i) / static_cast<double>(n), p));
  }
  double logicle_1 = 0, logicle_t = 0, arcsinh_1 = 0;
  tessel::set_num_threads(1);
  logicle_1 = best_of_three([&] { cy::logicle(x, y, p); }) / static_cast<double>(n) * 1e9;
  arcsinh_1 = best_of_three([&] { cy::arcsinh(x, y, 5.0); }) / static_cast<double>(n) * 1e9;
  tessel::set_num_threads(threads);
  logicle_t = best_of_three([&] { cy::logicle(x, y, p); }) / static_cast<double>(n) * 1e9;
  std::printf("logicle: %.1f ns per value on 1 thread, %.1f ns on %d threads (arcsinh: %.1f ns on 1 thread)\n",
              logicle_1, logicle_t, threads, arcsinh_1);

  // The default preparation of a flow sample: compensation of 8 channels,
  // the widths estimated, logicle on the 8 markers.
  const auto sample = tessel_fixture::make_flow_sample(events, 5);
  cy::TableInfo table;
  table.fcs = true;
  table.channels.names = sample.names;
  table.channels.markers = sample.markers;
  for (const auto& r : sample.ranges) table.ranges.push_back(std::strtod(r.c_str(), nullptr));
  table.keywords = {{"$SPILLOVER", cy::format_spillover(sample.spillover)}};
  tessel::FloatMatrix raw(events, sample.names.size());
  for (std::size_t e = 0; e < events; ++e) {
    for (std::size_t c = 0; c < sample.names.size(); ++c) raw(e, c) = static_cast<float>(sample.events[e][c]);
  }
  const cy::Compensation comp(sample.spillover, sample.names);
  double compensation_t = best_of_three([&] {
    tessel::FloatMatrix copy = raw;
    comp.apply(copy);
  });
  // The copy's own time, to take out of the figure.
  const double copy_t = best_of_three([&] { tessel::FloatMatrix copy = raw; (void)copy; });
  compensation_t = std::max(0.0, compensation_t - copy_t);
  const double compensated_values = static_cast<double>(events) * static_cast<double>(sample.marker_count);
  std::printf("compensation: %.2f ns per compensated value on %d threads (%zu events x %zu channels)\n",
              compensation_t / compensated_values * 1e9, threads, events, sample.marker_count);

  tessel::FloatMatrix prepared;
  const double prepare_t = best_of_three([&] {
    auto plan = cy::plan_preparation(table, {});
    tessel::FloatMatrix copy = raw;
    prepared = cy::prepare(plan, std::move(copy), table.channels);
  }) - copy_t;
  std::printf("default preparation of %zu events (compensation, widths, logicle): %.3f s\n", events, prepare_t);

  double fit_t = 0;
  if (fit) {
    tessel::Params params;
    params.random_state = 1;
    tessel::Tessel estimator(params);
    estimator.keep_model = false;
    const auto t0 = Clock::now();
    estimator.fit(std::move(prepared), tessel::Init(std::string("pca")), false);
    fit_t = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("fit of the prepared rows: %.2f s (once); the preparation adds %.2f %%\n", fit_t,
                100.0 * prepare_t / fit_t);
  }
  std::printf("BENCH events=%zu threads=%d logicle_ns_1=%.2f logicle_ns_t=%.2f arcsinh_ns_1=%.2f "
              "compensation_ns_t=%.3f prepare_s=%.4f fit_s=%.2f\n",
              events, threads, logicle_1, logicle_t, arcsinh_1, compensation_t / compensated_values * 1e9, prepare_t,
              fit_t);
  return 0;
}
