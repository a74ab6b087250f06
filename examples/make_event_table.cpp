// Writes the bundled example event table for `make demo`: 20,000 events of a
// blood sample as a cytometry export would give them, ten channels (scatter
// and eight arcsinh-transformed markers) and the event number last.
//   make_event_table <out.csv> [events=20000]
// The table is the same on every machine: it is drawn from tessel::Rng.
#include <tessel/random.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_event_table <out.csv> [events]\n");
    return 2;
  }
  const long events = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 20000;
  FILE* f = std::fopen(argv[1], "w");
  if (f == nullptr) {
    std::perror(argv[1]);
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
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
