// Writes the benchmark's event tables (cytometry layout: header line, the
// measurements, an event number last).
//   make_bench_inputs fashion <fashion-mnist folder> <out.csv>
//   make_bench_inputs cytometry <rows> <columns> <out.csv> [seed] [populations]
//   make_bench_inputs cohort <files> <events> <channels> <folder> [seed]
// The cytometry-like table is a mixture of skewed clusters (populations, 12
// unless given) of different sizes and spreads, drawn from tessel::Rng, so it
// is the same on every machine. Rows are written as they are drawn: any
// number of them takes a few kilobytes of memory.
// The cohort is a folder of list-mode FCS files (the channels plus Time) drawn
// from one such mixture whose populations move a little and change size from
// file to file, as samples of one study do; each file is streamed row by row,
// so generating needs no more memory for 10^5 events than for 10^2.
#include <tessel/random.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gzip_file.hpp"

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
  std::vector<std::uint8_t> bytes = bench::gunzip(path);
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


// The study's shared populations: every file draws from these, moved a little.
struct Mixture {
  int clusters = 12;
  int columns = 0;
  std::vector<double> centre, spread, weight;
};

Mixture cohort_mixture(int columns, tessel::Rng& rng) {
  Mixture m;
  m.columns = columns;
  m.centre.resize(m.clusters * columns);
  m.spread.resize(m.clusters * columns);
  m.weight.resize(m.clusters);
  for (int c = 0; c < m.clusters; ++c) {
    m.weight[c] = 0.2 + rng.uniform01() * (c < 3 ? 3.0 : 1.0);
    for (int k = 0; k < columns; ++k) {
      m.centre[c * columns + k] = rng.uniform01() * 5.0;
      m.spread[c * columns + k] = 0.15 + 0.35 * rng.uniform01();
    }
  }
  return m;
}

// One sample's version of the mixture: each population shifted by a few
// hundredths to a tenth of a decade per channel and its share changed by
// about a fifth, so files differ the way a batch or a donor does.
Mixture file_mixture(const Mixture& study, tessel::Rng& rng) {
  Mixture m = study;
  for (auto& c : m.centre) c += 0.08 * rng.normal();
  for (auto& w : m.weight) w *= std::exp(0.2 * rng.normal());
  return m;
}

// The TEXT segment for `events` rows of `names` as 32-bit floats, with the
// DATA offsets settled (their own digits move the data).
std::string fcs_text(const std::vector<std::string>& names, long events, std::size_t text_start,
                     std::size_t& begin, std::size_t& end) {
  const std::size_t data_bytes = static_cast<std::size_t>(events) * names.size() * 4;
  begin = end = 0;
  std::string text;
  for (int round = 0; round < 4; ++round) {
    text = "/$BEGINANALYSIS/0/$ENDANALYSIS/0/$BEGINSTEXT/0/$ENDSTEXT/0/$BYTEORD/1,2,3,4/$DATATYPE/F/$MODE/L/"
           "$NEXTDATA/0/$PAR/" + std::to_string(names.size()) + "/$TOT/" + std::to_string(events) + "/";
    text += "$BEGINDATA/" + std::to_string(begin) + "/$ENDDATA/" + std::to_string(end) + "/";
    for (std::size_t k = 0; k < names.size(); ++k) {
      const std::string p = "$P" + std::to_string(k + 1);
      text += p + "N/" + names[k] + "/" + p + "B/32/" + p + "E/0,0/" + p + "R/262144/";
    }
    begin = text_start + text.size();
    end = begin + data_bytes - 1;
  }
  return text;
}

void write_fcs(const std::string& path, const Mixture& m, long events, tessel::Rng& rng) {
  std::vector<std::string> names;
  for (int k = 0; k < m.columns; ++k) names.push_back("CH" + std::to_string(k + 1) + "-A");
  names.push_back("Time");
  const std::size_t text_start = 58;
  std::size_t begin = 0, end = 0;
  const std::string text = fcs_text(names, events, text_start, begin, end);
  // HEADER offsets have eight digits; a segment that ends past them gives 0
  // for both of its offsets there, and the readers take them from TEXT.
  const auto field = [](std::size_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%8zu", v);
    return std::string(b);
  };
  const bool fits = end <= 99999999;
  const std::string header = "FCS3.1    " + field(text_start) + field(begin - 1) + field(fits ? begin : 0) +
                             field(fits ? end : 0) + field(0) + field(0);
  File out(path);
  out.put(header);
  out.put(text);
  double total = 0;
  for (double w : m.weight) total += w;
  std::vector<float> row(names.size());
  for (long i = 0; i < events; ++i) {
    double u = rng.uniform01() * total;
    int c = 0;
    while (c < m.clusters - 1 && u >= m.weight[c]) u -= m.weight[c++];
    for (int k = 0; k < m.columns; ++k) {
      const double z = m.centre[c * m.columns + k] + m.spread[c * m.columns + k] * rng.normal();
      row[k] = static_cast<float>(std::exp(z) - 1.0);
    }
    row[m.columns] = static_cast<float>(i) * 0.01f;  // acquisition time, increasing
    // $BYTEORD 1,2,3,4: little-endian floats, as written on the common hosts.
    char bytes[4];
    for (float v : row) {
      std::uint32_t bits;
      std::memcpy(&bits, &v, 4);
      for (int b = 0; b < 4; ++b) bytes[b] = static_cast<char>((bits >> (8 * b)) & 0xffu);
      out.put(bytes, 4);
    }
  }
  out.close();
}

int cohort(long files, long events, int columns, const std::string& folder, std::uint64_t seed) {
  if (files < 1 || events < 1 || columns < 1)
    throw std::runtime_error("cohort needs at least one file, one event and one channel");
  std::filesystem::create_directories(folder);
  tessel::Rng study_rng(seed);
  const Mixture study = cohort_mixture(columns, study_rng);
  const int digits = static_cast<int>(std::to_string(files).size());
  for (long f = 0; f < files; ++f) {
    // Each file from its own stream, so one file can be remade alone.
    tessel::Rng rng(seed * 1000003u + static_cast<std::uint64_t>(f) + 1);
    const Mixture m = file_mixture(study, rng);
    std::string number = std::to_string(f + 1);
    number.insert(0, static_cast<std::size_t>(digits) - std::min<std::size_t>(number.size(), digits), '0');
    const std::string path = folder + "/sample_" + number + ".fcs";
    write_fcs(path + ".tmp", m, events, rng);
    std::filesystem::rename(path + ".tmp", path);
  }
  std::printf("wrote %ld FCS files of %ld events x %d channels + Time to %s\n", files, events, columns, folder.c_str());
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
    if (mode == "cohort" && (argc == 6 || argc == 7))
      return cohort(std::atol(argv[2]), std::atol(argv[3]), std::atoi(argv[4]), argv[5],
                    argc == 7 ? std::strtoull(argv[6], nullptr, 10) : 1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_bench_inputs: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: make_bench_inputs fashion <folder> <out.csv>\n"
               "       make_bench_inputs cytometry <rows> <columns> <out.csv> [seed] [populations]\n"
               "       make_bench_inputs cohort <files> <events> <channels> <folder> [seed]\n");
  return 2;
}
