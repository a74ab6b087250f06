// Throughput of the event-table reader on numeric tables.
//   reader_bench generate <out.csv> [rows=1000000] [columns=30]
//       writes a cytometry-like table: a header, `columns` measurement
//       columns of 6-7 significant digits, an event identifier last
//   reader_bench fashion <data folder> <out.csv>
//       writes Fashion-MNIST (70,000 images, 784 pixel columns, label last)
//   reader_bench read <table.csv> [repeats=3]
//       reads the table as the tool does (cytometry layout) and reports the
//       best time, MB/s and the peak resident memory
//   reader_bench generate-fcs <out.fcs> [rows=1000000] [channels=30]
//       writes an FCS 3.1 file of 32-bit floats (F) with the tool's writer
//   reader_bench read-fcs <file.fcs> [repeats=3]
//       reads the FCS file as the tool does and reports the same figures

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <tessel/random.hpp>

#include "gzip_file.hpp"
#include "csv/event_table.hpp"
#include <tessel/fcs.hpp>
#include "process_usage.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void generate(const std::string& path, std::size_t rows, std::size_t columns) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  for (std::size_t c = 0; c < columns; ++c) std::fprintf(f, "CH%zu-A,", c + 1);
  std::fprintf(f, "Event\n");
  tessel::Rng rng(12345);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      double v = (rng.uniform01() - 0.25) * 40000.0;
      std::fprintf(f, "%.7g,", v);
    }
    std::fprintf(f, "%zu\n", r + 1);
  }
  if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + path);
}

void fashion(const std::string& folder, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  for (int p = 0; p < 784; ++p) std::fprintf(f, "px%d,", p);
  std::fprintf(f, "label\n");
  for (const char* set : {"train", "t10k"}) {
    auto images = bench::gunzip(folder + "/" + set + "-images-idx3-ubyte.gz");
    auto labels = bench::gunzip(folder + "/" + set + "-labels-idx1-ubyte.gz");
    if (images.size() < 16 || labels.size() < 8) throw std::runtime_error("unexpected idx files in " + folder);
    std::size_t n = labels.size() - 8;
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char* px = images.data() + 16 + i * 784;
      for (int p = 0; p < 784; ++p) std::fprintf(f, "%u,", px[p]);
      std::fprintf(f, "%u\n", labels[8 + i]);
    }
  }
  if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + path);
}

void read(const std::string& path, int repeats) {
  const double megabytes = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  using bench::cpu_seconds;
  double best = 1e300, best_cpu = 1e300;
  std::size_t rows = 0, columns = 0;
  for (int k = 0; k < repeats; ++k) {
    auto start = Clock::now();
    double cpu_start = cpu_seconds();
    tessel_script::EventTable t = tessel_script::read_event_table(path, tessel_script::ReadOptions{});
    best_cpu = std::min(best_cpu, cpu_seconds() - cpu_start);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    rows = t.rows;
    columns = t.columns;
  }
  std::printf("%s: %zu rows x %zu columns, %.1f MB, best of %d: wall %.3f s = %.1f MB/s, cpu %.3f s = %.1f MB/s, "
              "peak RSS %.1f MB\n",
              path.c_str(), rows, columns, megabytes, repeats, best, megabytes / best, best_cpu,
              megabytes / best_cpu, static_cast<double>(bench::peak_rss_kib()) / 1024.0);
}

void generate_fcs(const std::string& path, std::size_t rows, std::size_t channels) {
  tessel::FcsData data;
  data.version = "FCS3.1";
  data.events = rows;
  for (std::size_t c = 0; c < channels; ++c) {
    data.names.push_back("CH" + std::to_string(c + 1) + "-A");
    data.markers.emplace_back();
  }
  data.float_values = tessel::FloatMatrix(rows, channels);
  tessel::Rng rng(12345);
  for (float& v : data.float_values.values()) v = static_cast<float>((rng.uniform01() - 0.25) * 40000.0);
  tessel::write_fcs(path, data, {}, tessel::FloatMatrix(rows, 0));
}

void read_fcs(const std::string& path, int repeats) {
  const double megabytes = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  using bench::cpu_seconds;
  double best = 1e300, best_cpu = 1e300;
  std::size_t rows = 0, columns = 0;
  for (int k = 0; k < repeats; ++k) {
    auto start = Clock::now();
    double cpu_start = cpu_seconds();
    tessel::FcsData d = tessel::read_fcs(path);
    best_cpu = std::min(best_cpu, cpu_seconds() - cpu_start);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    rows = d.events;
    columns = d.channels();
  }
  std::printf("%s: %zu events x %zu channels, %.1f MB, best of %d: wall %.3f s = %.1f MB/s, cpu %.3f s = %.1f MB/s, "
              "peak RSS %.1f MB\n",
              path.c_str(), rows, columns, megabytes, repeats, best, megabytes / best, best_cpu,
              megabytes / best_cpu, static_cast<double>(bench::peak_rss_kib()) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "generate" && argc > 2) {
      generate(argv[2], argc > 3 ? std::stoul(argv[3]) : 1000000, argc > 4 ? std::stoul(argv[4]) : 30);
    } else if (mode == "fashion" && argc > 3) {
      fashion(argv[2], argv[3]);
    } else if (mode == "generate-fcs" && argc > 2) {
      generate_fcs(argv[2], argc > 3 ? std::stoul(argv[3]) : 1000000, argc > 4 ? std::stoul(argv[4]) : 30);
    } else if (mode == "read-fcs" && argc > 2) {
      read_fcs(argv[2], argc > 3 ? std::stoi(argv[3]) : 3);
    } else if (mode == "read" && argc > 2) {
      read(argv[2], argc > 3 ? std::stoi(argv[3]) : 3);
    } else {
      std::fprintf(stderr, "usage: reader_bench generate|fashion|read|generate-fcs|read-fcs ...\n");
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reader_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
