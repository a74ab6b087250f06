// Writes the example data for `make demo`: 20,000 events of a blood sample.
// Given a name ending in .fcs, a flow file as a flow cytometer records it, in
// FCS 3.1: forward and side scatter, eight fluorescence markers with the
// instrument's spillover matrix ($SPILLOVER), and Time; six populations (CD4
// and CD8 T cells, B cells, NK cells, monocytes and granulocytes). Given any
// other name, the CSV event table a cytometry export would give: scatter,
// eight markers already on an arcsinh scale, and the event number last.
//   make_event_table <out.fcs|out.csv> [events=20000]
// Both are the same on every machine: they are drawn from tessel::Rng.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <tessel/cytometry.hpp>
#include <tessel/random.hpp>

#include "fcs_fixture.hpp"
#include "flow_sample.hpp"

namespace {

// Mean marker levels (arcsinh scale) of each population, and its share.
struct Population {
  const char* name;
  double share;
  double fsc, ssc;                                     // scatter, in thousands
  double cd3, cd4, cd8, cd19, cd14, cd56, cd45, hladr;  // markers
};

constexpr Population populations[] = {
    {"CD4 T cells", 0.30, 80, 20, 5.0, 4.5, 0.5, 0.5, 0.8, 0.5, 5.5, 1.0},
    {"CD8 T cells", 0.18, 78, 19, 5.0, 0.6, 4.8, 0.5, 0.8, 1.2, 5.5, 1.2},
    {"B cells", 0.12, 75, 18, 0.6, 0.5, 0.5, 4.6, 0.8, 0.5, 5.3, 4.5},
    {"NK cells", 0.10, 85, 25, 0.7, 0.5, 2.0, 0.5, 0.8, 4.4, 5.2, 1.0},
    {"Monocytes", 0.20, 120, 60, 0.6, 2.2, 0.5, 0.5, 4.8, 0.6, 5.0, 4.2},
    {"Granulocytes", 0.10, 140, 150, 0.4, 0.6, 0.4, 0.4, 2.2, 1.5, 4.2, 0.6},
};

// The CSV table: the markers as an export on an arcsinh scale gives them.
int write_csv_table(const char* path, long events) {
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) {
    std::perror(path);
    return 1;
  }
  std::fprintf(f, "FSC-A,SSC-A,CD3,CD4,CD8,CD19,CD14,CD56,CD45,HLA-DR,Event\n");
  tessel::Rng rng(20240611);
  for (long e = 1; e <= events; ++e) {
    double u = rng.uniform01(), acc = 0.0;
    const Population* p = &populations[0];
    for (const Population& q : populations) {
      acc += q.share;
      p = &q;
      if (u < acc) break;
    }
    auto scatter = [&](double mean) { return std::max(1.0, mean * 1000.0 * (1.0 + 0.12 * rng.normal())); };
    auto marker = [&](double mean) { return mean + 0.35 * rng.normal(); };
    std::fprintf(f, "%.1f,%.1f", scatter(p->fsc), scatter(p->ssc));
    for (double m : {p->cd3, p->cd4, p->cd8, p->cd19, p->cd14, p->cd56, p->cd45, p->hladr}) {
      std::fprintf(f, ",%.4f", marker(m));
    }
    std::fprintf(f, ",%ld\n", e);
  }
  if (std::fclose(f) != 0) {
    std::perror(path);
    return 1;
  }
  return 0;
}

}  // namespace
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_event_table <out.fcs|out.csv> [events]\n");
    return 2;
  }
  const long events = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 20000;
  if (events < 1) {
    std::fprintf(stderr, "make_event_table: the event count must be at least 1\n");
    return 2;
  }
  const std::string out = argv[1];
  const bool fcs = out.size() >= 4 && out.compare(out.size() - 4, 4, ".fcs") == 0;
  if (!fcs) return write_csv_table(argv[1], events);
  const auto sample = tessel_fixture::make_flow_sample(static_cast<std::size_t>(events), 20240611, 6);
  tessel_fixture::FcsFile file;
  for (std::size_t c = 0; c < sample.names.size(); ++c) {
    file.channels.emplace_back(sample.names[c], 32, sample.ranges[c], sample.markers[c]);
  }
  file.events = sample.events;
  file.extra = {{"$CYT", "Tessel example cytometer"},
                {"$SPILLOVER", tessel::cytometry::format_spillover(sample.spillover)},
                {"$TIMESTEP", "0.01"}};
  const std::string bytes = file.bytes();
  FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !written) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
