// The C++ side of bench/binding_overhead.py: times one seeded fit of the library
// on a raw single-precision table and writes the layout, for comparison with
// the same fit through the Python package. Prints wall and CPU seconds of the fit.
//   library_fit <table.f32> <rows> <cols> <seed> <threads> <layout.f32>
#include <tessel/tessel.hpp>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

int main(int argc, char** argv) try {
  if (argc != 7) {
    std::fprintf(stderr, "usage: library_fit table.f32 rows cols seed threads layout.f32\n");
    return 2;
  }
  const std::size_t rows = std::stoul(argv[2]), cols = std::stoul(argv[3]);
  tessel::FloatMatrix X(rows, cols);
  std::ifstream in(argv[1], std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(X.data()), static_cast<std::streamsize>(X.size() * sizeof(float)))) {
    throw std::runtime_error(std::string("cannot read ") + std::to_string(rows) + " x " + std::to_string(cols) +
                             " floats from " + argv[1]);
  }
  tessel::set_num_threads(std::atoi(argv[5]));
  const auto start = std::chrono::steady_clock::now();
  const std::clock_t cpu_start = std::clock();
  tessel::Params params;
  params.random_state = std::stoll(argv[4]);
  tessel::Tessel estimator(params);
  estimator.fit(X);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu_seconds = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  std::ofstream out(argv[6], std::ios::binary);
  out.write(reinterpret_cast<const char*>(estimator.embedding_.data()),
            static_cast<std::streamsize>(estimator.embedding_.size() * sizeof(float)));
  std::printf("%.3f %.3f\n", seconds, cpu_seconds);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "library_fit: %s\n", e.what());
  return 1;
}
