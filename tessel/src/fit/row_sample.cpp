#include <tessel/row_sample.hpp>

#include <tessel/random.hpp>

#include <algorithm>
#include <utility>

#include "system/parallel.hpp"

namespace tessel {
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
  const std::uint64_t base = splitmix64_mix(seed + splitmix64_increment);
  parallel_for(
      static_cast<std::int64_t>(n),
      [&](std::int64_t i) {
        const auto row = static_cast<std::size_t>(i);
        keyed[row] = {splitmix64_mix(base ^ splitmix64_mix(static_cast<std::uint64_t>(row) + 0x632BE59BD9B4E019ULL)),
                      row};
      },
      1 << 16);
  std::nth_element(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(k - 1), keyed.end());
  chosen.reserve(k);
  for (std::size_t j = 0; j < k; ++j) chosen.push_back(keyed[j].second);
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

}  // namespace tessel
