#include <tessel/row_sample.hpp>

#include <algorithm>
#include <utility>

#include "system/parallel.hpp"

namespace tessel {
namespace {

// splitmix64's finaliser: a well mixed 64-bit key from seed and index.
std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

std::vector<std::size_t> sample_rows(std::size_t n, std::size_t k, std::uint64_t seed) {
  std::vector<std::size_t> chosen;
  if (k >= n) {
    chosen.resize(n);
    for (std::size_t i = 0; i < n; ++i) chosen[i] = i;
    return chosen;
  }
  if (k == 0) return chosen;
  // (key, index): ties between equal keys go to the lower index, so the
  // order is total and the k smallest are one definite set.
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed(n);
  const std::uint64_t base = mix(seed + 0x9E3779B97F4A7C15ULL);
  parallel_for(
      static_cast<std::int64_t>(n),
      [&](std::int64_t i) {
        const auto row = static_cast<std::size_t>(i);
        keyed[row] = {mix(base ^ mix(static_cast<std::uint64_t>(row) + 0x632BE59BD9B4E019ULL)), row};
      },
      1 << 16);
  std::nth_element(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(k - 1), keyed.end());
  chosen.reserve(k);
  for (std::size_t j = 0; j < k; ++j) chosen.push_back(keyed[j].second);
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

}  // namespace tessel
