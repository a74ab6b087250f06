// A labelled flow cytometry sample made in code: seven blood cell populations
// measured as an instrument would give them (scatter in the hundred
// thousands, eight fluorescence channels with spillover and measurement
// noise that reaches below zero, a Time channel), with the spillover matrix
// the instrument would store. Used by the layout quality test and the demo;
// drawn from tessel::Rng, so it is the same on every machine.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <tessel/cytometry.hpp>
#include <tessel/random.hpp>

namespace tessel_fixture {

struct FlowSample {
  std::vector<std::string> names, markers;  // $PnN, $PnS
  std::vector<std::string> ranges;          // $PnR
  std::vector<std::vector<double>> events;  // raw values, events x channels
  std::vector<int> labels;                  // population of each event
  std::vector<std::string> populations;
  tessel::cytometry::Spillover spillover;   // over the fluorescence channels
  std::size_t first_marker = 3, marker_count = 8;
};

// `population_count` (1 to 7) keeps the first populations only (the demo
// shows the six main ones; the tests add double-negative T cells).
inline FlowSample make_flow_sample(std::size_t events, std::uint64_t seed, int population_count = 7) {
  struct Population {
    const char* name;
    double share;
    double fsc, ssc;       // scatter, in thousands
    double level[8];       // CD3 CD4 CD8 CD19 CD14 CD56 CD45 HLA-DR, about 0 (none) to 5.5 (bright)
  };
  static const Population populations[] = {
      {"CD4 T cells", 0.30, 80, 20, {5.0, 4.5, 0.3, 0.3, 0.5, 0.3, 5.5, 0.8}},
      {"CD8 T cells", 0.18, 78, 19, {5.0, 0.4, 4.8, 0.3, 0.5, 1.2, 5.5, 1.0}},
      {"B cells", 0.12, 75, 18, {0.4, 0.3, 0.3, 4.6, 0.5, 0.3, 5.3, 4.5}},
      {"NK cells", 0.10, 85, 25, {0.5, 0.3, 2.0, 0.3, 0.5, 4.4, 5.2, 0.8}},
      {"Monocytes", 0.20, 120, 60, {0.4, 2.2, 0.3, 0.3, 4.8, 0.4, 5.0, 4.2}},
      {"Granulocytes", 0.06, 140, 150, {0.3, 0.4, 0.3, 0.3, 2.2, 1.5, 4.2, 0.4}},
      {"Double-negative T cells", 0.04, 80, 20, {5.0, 0.3, 0.4, 0.3, 0.5, 0.3, 5.5, 0.8}},
  };
  FlowSample s;
  s.names = {"FSC-A", "FSC-H", "SSC-A", "FITC-A", "PE-A", "PerCP-Cy5.5-A", "PE-Cy7-A",
             "APC-A", "APC-Cy7-A", "BV421-A", "BV510-A", "Time"};
  s.markers = {"", "", "", "CD3", "CD4", "CD8", "CD19", "CD14", "CD56", "CD45", "HLA-DR", ""};
  s.ranges.assign(s.names.size(), "262144");
  s.ranges.back() = std::to_string(events / 100 + 1);
  population_count = std::clamp(population_count, 1, 7);
  double total_share = 0;
  for (int k = 0; k < population_count; ++k) {
    s.populations.push_back(populations[k].name);
    total_share += populations[k].share;
  }
  // Row i: the share of channel i's light seen in each channel.
  const std::size_t m = s.marker_count;
  s.spillover.channels.assign(s.names.begin() + 3, s.names.begin() + 3 + static_cast<std::ptrdiff_t>(m));
  s.spillover.values.assign(m * m, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < m; ++j) s.spillover.values[i * m + j] = i == j ? 1.0 : 0.004 * ((i + 2 * j) % 3);
  }
  const auto spill = [&](std::size_t from, std::size_t to, double v) { s.spillover.values[from * m + to] = v; };
  spill(0, 1, 0.25);  // FITC into PE
  spill(1, 2, 0.18);  // PE into PerCP-Cy5.5
  spill(1, 3, 0.06);  // PE into PE-Cy7
  spill(2, 3, 0.22);  // PerCP-Cy5.5 into PE-Cy7
  spill(4, 5, 0.16);  // APC into APC-Cy7
  spill(3, 5, 0.05);  // PE-Cy7 into APC-Cy7
  spill(6, 7, 0.30);  // BV421 into BV510
  spill(7, 1, 0.03);  // BV510 into PE

  tessel::Rng rng(seed);
  std::vector<double> light(m);
  for (std::size_t e = 0; e < events; ++e) {
    double u = rng.uniform01() * total_share, acc = 0.0;
    int label = 0;
    for (int k = 0; k < population_count; ++k) {
      acc += populations[k].share;
      label = k;
      if (u < acc) break;
    }
    const Population& p = populations[label];
    std::vector<double> row;
    const double fsc = std::max(1.0, p.fsc * 1000.0 * (1.0 + 0.25 * rng.normal()));
    row.push_back(fsc);
    row.push_back(std::max(1.0, 0.8 * fsc * (1.0 + 0.03 * rng.normal())));
    row.push_back(std::max(1.0, p.ssc * 1000.0 * (1.0 + 0.25 * rng.normal())));
    for (std::size_t k = 0; k < m; ++k) light[k] = 60.0 * std::expm1(p.level[k]) * std::exp(0.25 * rng.normal());
    for (std::size_t j = 0; j < m; ++j) {
      double v = 0;
      for (std::size_t i = 0; i < m; ++i) v += light[i] * s.spillover.values[i * m + j];
      row.push_back(std::round((v + 120.0 * rng.normal()) * 100) / 100);
    }
    row.push_back(std::floor(static_cast<double>(e) / 100.0));
    s.events.push_back(row);
    s.labels.push_back(label);
  }
  return s;
}

}  // namespace tessel_fixture
