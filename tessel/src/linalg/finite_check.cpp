// The refusal of data holding a value that is not a finite number.
#include "linalg/finite_check.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "system/parallel.hpp"

namespace tessel::detail {

void check_finite(const FloatMatrix& X) {
  const auto n = static_cast<std::int64_t>(X.rows());
  const std::size_t d = X.cols();
  // Fixed blocks of rows, each recording its own first bad entry, so the
  // reported entry is the first in row order whatever the thread count.
  constexpr std::int64_t block = 4096;
  const std::int64_t n_blocks = (n + block - 1) / block;
  std::vector<std::size_t> first_bad(static_cast<std::size_t>(n_blocks), std::numeric_limits<std::size_t>::max());
  parallel_for(n_blocks, [&](std::int64_t b) {
    const std::size_t begin = static_cast<std::size_t>(b * block) * d;
    const std::size_t end = static_cast<std::size_t>(std::min(n, (b + 1) * block)) * d;
    const float* v = X.data();
    for (std::size_t k = begin; k < end; ++k) {
      if (!std::isfinite(v[k])) {
        first_bad[static_cast<std::size_t>(b)] = k;
        return;
      }
    }
  });
  for (const std::size_t k : first_bad) {
    if (k == std::numeric_limits<std::size_t>::max()) continue;
    const float value = X.data()[k];
    throw std::invalid_argument(std::string("The data holds ") + (std::isnan(value) ? "a not-a-number" : "an infinite") +
                                " value at row " + std::to_string(k / d + 1) + ", column " +
                                std::to_string(k % d + 1) + " (counted from 1)");
  }
}

}  // namespace tessel::detail
