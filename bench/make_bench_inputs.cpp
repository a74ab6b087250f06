// Writes the benchmark's event tables (cytometry layout: header line, the
// measurements, an event number last).
//   make_bench_inputs fashion <fashion-mnist folder> <out.csv>
//   make_bench_inputs cytometry <rows> <columns> <out.csv> [seed] [populations]
// The cytometry-like table is a mixture of skewed clusters (populations, 12
// unless given) of different sizes and spreads, drawn from tessel::Rng, so it
// is the same on every machine. Rows are written as they are drawn: any
// number of them takes a few kilobytes of memory.
#include <tessel/random.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct File {
  FILE* f;
  explicit File(const std::string& path) : f(std::fopen(path.c_str(), "wb")) {
    if (!f) throw std::runtime_error("cannot write " + path);
    std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
  }
  ~File() {
    if (f) std::fclose(f);
  }
  void put(const char* s, std::size_t n) {
    if (std::fwrite(s, 1, n, f) != n) throw std::runtime_error("write failed");
  }
  void put(const std::string& s) { put(s.data(), s.size()); }
  void close() {
    if (std::fclose(f) != 0) throw std::runtime_error("close failed");
    f = nullptr;
  }
};

std::vector<std::uint8_t> gunzip(const std::string& path) {
  const std::string command = "gzip -dc '" + path + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[1 << 16];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
  if (bytes.size() < 16) throw std::runtime_error("cannot read " + path + " (install: scripts/setup.sh bench)");
  return bytes;
}

int fashion(const std::string& folder, const std::string& out_path) {
  File out(out_path);
  std::string line;
  for (int k = 0; k < 784; ++k) line += "pixel" + std::to_string(k + 1) + ",";
  out.put(line + "event\n");
  std::size_t event = 0;
  for (const char* name : {"train-images-idx3-ubyte.gz", "t10k-images-idx3-ubyte.gz"}) {
    const auto bytes = gunzip(folder + "/" + name);
    const std::size_t count = (std::size_t{bytes[4]} << 24) | (std::size_t{bytes[5]} << 16) |
                              (std::size_t{bytes[6]} << 8) | bytes[7];
    for (std::size_t i = 0; i < count; ++i) {
      line.clear();
      const std::uint8_t* px = bytes.data() + 16 + i * 784;
      for (int k = 0; k < 784; ++k) {
        line += std::to_string(px[k]);
        line += ',';
      }
      line += std::to_string(++event);
      line += '\n';
      out.put(line);
    }
  }
  out.close();
  std::printf("wrote %zu events x 784 pixels to %s\n", event, out_path.c_str());
  return 0;
}

int cytometry(long rows, int columns, const std::string& out_path, std::uint64_t seed, int clusters) {
  if (rows < 1 || columns < 1 || clusters < 1) throw std::invalid_argument("rows, columns and populations must be positive");
  tessel::Rng rng(seed);
  std::vector<double> centre(clusters * columns), spread(clusters * columns), weight(clusters);
  double total = 0;
  for (int c = 0; c < clusters; ++c) {
    weight[c] = 0.2 + rng.uniform01() * (c < 3 ? 3.0 : 1.0);  // a few large populations, many small ones
    total += weight[c];
    for (int k = 0; k < columns; ++k) {
      centre[c * columns + k] = rng.uniform01() * 5.0;
      spread[c * columns + k] = 0.15 + 0.35 * rng.uniform01();
    }
  }
  File out(out_path);
  std::string line;
  for (int k = 0; k < columns; ++k) line += "CH" + std::to_string(k + 1) + "-A,";
  out.put(line + "Event\n");
  char buf[32];
  for (long i = 0; i < rows; ++i) {
    double u = rng.uniform01() * total;
    int c = 0;
    while (c < clusters - 1 && u >= weight[c]) u -= weight[c++];
    line.clear();
    for (int k = 0; k < columns; ++k) {
      // Log-normal marker intensities: skewed like compensated fluorescence.
      const double z = centre[c * columns + k] + spread[c * columns + k] * rng.normal();
      const double value = std::exp(z) - 1.0;
      const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<float>(value));
      line.append(buf, res.ptr);
      line += ',';
    }
    line += std::to_string(i + 1);
    line += '\n';
    out.put(line);
  }
  out.close();
  std::printf("wrote %ld events x %d channels to %s\n", rows, columns, out_path.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "fashion" && argc == 4) return fashion(argv[2], argv[3]);
    if (mode == "cytometry" && argc >= 5 && argc <= 7)
      return cytometry(std::atol(argv[2]), std::atoi(argv[3]), argv[4],
                       argc >= 6 ? std::strtoull(argv[5], nullptr, 10) : 1, argc == 7 ? std::atoi(argv[6]) : 12);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_bench_inputs: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: make_bench_inputs fashion <folder> <out.csv>\n"
               "       make_bench_inputs cytometry <rows> <columns> <out.csv> [seed] [populations]\n");
  return 2;
}
