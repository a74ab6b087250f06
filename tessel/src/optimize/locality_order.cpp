#include "optimize/locality_order.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "system/parallel.hpp"

namespace tessel::detail {

namespace {

// Hilbert index of (x, y) on a side of 2^16 cells.
std::uint64_t hilbert_index(std::uint32_t x, std::uint32_t y) {
  constexpr std::uint32_t side = 1u << 16;
  std::uint64_t d = 0;
  for (std::uint32_t s = side / 2; s > 0; s /= 2) {
    const std::uint32_t rx = (x & s) ? 1 : 0, ry = (y & s) ? 1 : 0;
    d += static_cast<std::uint64_t>(s) * s * ((3 * rx) ^ ry);
    if (ry == 0) {
      if (rx == 1) {
        x = side - 1 - x;
        y = side - 1 - y;
      }
      std::swap(x, y);
    }
  }
  return d;
}

}  // namespace

std::vector<std::int32_t> locality_order(const FloatMatrix& Y) {
  const std::size_t n = Y.rows(), dims = Y.cols();
  std::vector<std::int32_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  if (n < 2 || dims == 0) return order;
  const std::size_t axes = std::min<std::size_t>(dims, 2);
  double lo[2] = {0, 0}, hi[2] = {0, 0};
  for (std::size_t a = 0; a < axes; ++a) {
    lo[a] = std::numeric_limits<double>::infinity();
    hi[a] = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
      const double v = Y(i, a);
      if (std::isfinite(v)) {
        lo[a] = std::min(lo[a], v);
        hi[a] = std::max(hi[a], v);
      }
    }
  }
  auto cell = [&](std::size_t i, std::size_t a) -> std::uint32_t {
    const double v = Y(i, a);
    if (!(hi[a] > lo[a])) return 0;
    const double t = std::clamp((v - lo[a]) / (hi[a] - lo[a]), 0.0, 1.0);
    return static_cast<std::uint32_t>(t * 65535.0);
  };
  // Each finite row's curve position above its row number in one 64-bit key
  // (a position takes 32 bits), so that a plain sort orders by position and
  // then row, as a stable sort of the positions would, without looking the
  // positions up while it sorts.
  constexpr std::uint64_t not_finite = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> key(n);
  parallel_for(static_cast<std::int64_t>(n), [&](std::int64_t r) {
    const auto i = static_cast<std::size_t>(r);
    bool finite = true;
    for (std::size_t a = 0; a < axes; ++a) finite = finite && std::isfinite(Y(i, a));
    const std::uint64_t position = !finite ? 0 : axes == 1 ? cell(i, 0) : hilbert_index(cell(i, 0), cell(i, 1));
    key[i] = finite ? position << 32 | i : not_finite;
  }, /*grain=*/1 << 16);
  std::sort(key.begin(), key.end());
  std::size_t q = 0;
  for (; q < n && key[q] != not_finite; ++q) order[q] = static_cast<std::int32_t>(key[q] & 0xffffffffu);
  // Rows with a non-finite coordinate after every finite row, in row order.
  for (std::size_t i = 0; i < n && q < n; ++i) {
    bool finite = true;
    for (std::size_t a = 0; a < axes; ++a) finite = finite && std::isfinite(Y(i, a));
    if (!finite) order[q++] = static_cast<std::int32_t>(i);
  }
  return order;
}

}  // namespace tessel::detail
