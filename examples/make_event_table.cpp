// Writes the example flow file for `make demo`: 20,000 events of a blood
// sample as a flow cytometer records them, in FCS 3.1: forward and side
// scatter, eight fluorescence markers with the instrument's spillover matrix
// ($SPILLOVER), and Time. Six populations: CD4 and CD8 T cells, B cells, NK
// cells, monocytes and granulocytes.
//   make_event_table <out.fcs> [events=20000]
// The file is the same on every machine: it is drawn from tessel::Rng.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <tessel/cytometry.hpp>

#include "fcs_fixture.hpp"
#include "flow_sample.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_event_table <out.fcs> [events]\n");
    return 2;
  }
  const long events = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 20000;
  if (events < 1) {
    std::fprintf(stderr, "make_event_table: the event count must be at least 1\n");
    return 2;
  }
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
