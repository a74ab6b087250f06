// The rows of a table in locality order: the order the neighbour index
// numbers its items in, so that rows lying close together sit side by side.
#include "index/row_locality.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "system/parallel.hpp"

namespace tessel::detail {

namespace {

constexpr std::size_t locality_group = 32;

// The column a piece is halved at: the one with the largest range over the
// piece's rows (the first of equals), or none when all its rows are alike.
// row(r) gives the values of the piece's r-th row.
template <class Row>
std::optional<std::size_t> widest_column(std::size_t rows, std::size_t d, Row&& row, std::vector<float>& lo,
                                         std::vector<float>& hi) {
  lo.assign(d, std::numeric_limits<float>::infinity());
  hi.assign(d, -std::numeric_limits<float>::infinity());
  for (std::size_t r = 0; r < rows; ++r) {
    const float* values = row(r);
    for (std::size_t c = 0; c < d; ++c) {
      lo[c] = std::min(lo[c], values[c]);
      hi[c] = std::max(hi[c], values[c]);
    }
  }
  std::size_t column = 0;
  for (std::size_t c = 1; c < d; ++c) {
    if (hi[c] - lo[c] > hi[column] - lo[column]) column = c;
  }
  if (!(hi[column] > lo[column])) return std::nullopt;
  return column;
}

// One halving of the piece keys[0 .. size), whose key k has the values
// row(k): at the median of its widest column, by value and then by key, the
// lower half moved to the front. Returns false, with the keys sorted, when
// the piece is finished (a group of a few dozen, or all its rows alike). The
// keys are distinct, so which fall in each half is fixed by the data and the
// keys alone, not by their order on entry. Rows are fetched a few keys ahead:
// in the table they come in no useful order.
template <class Row>
bool halve_piece(std::int32_t* keys, std::size_t size, std::size_t d, Row&& row, std::vector<float>& lo,
                 std::vector<float>& hi, std::vector<std::pair<float, std::int32_t>>& keyed) {
  if (size <= locality_group) {
    std::sort(keys, keys + size);
    return false;
  }
  constexpr std::size_t ahead = 8;
  const auto column = widest_column(size, d, [&](std::size_t r) {
    if (r + ahead < size) __builtin_prefetch(row(keys[r + ahead]));
    return row(keys[r]);
  }, lo, hi);
  if (!column) {
    std::sort(keys, keys + size);
    return false;
  }
  // The values are gathered once beside their keys, so the selection
  // compares neighbours in memory instead of fetching two rows per comparison.
  keyed.resize(size);
  for (std::size_t r = 0; r < size; ++r) {
    if (r + ahead < size) __builtin_prefetch(row(keys[r + ahead]) + *column);
    keyed[r] = {row(keys[r])[*column], keys[r]};
  }
  std::nth_element(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(size / 2), keyed.end(),
                   [](const std::pair<float, std::int32_t>& a, const std::pair<float, std::int32_t>& b) {
                     return a.first < b.first || (a.first == b.first && a.second < b.second);
                   });
  for (std::size_t r = 0; r < size; ++r) keys[r] = keyed[r].second;
  return true;
}

// The whole halving of one piece, order[0 .. m), within a copy of its rows.
// Deeper down, a piece's rows lie scattered through the table, a cache miss
// or two per row at every level; copied once, in row order, they are read
// from the processor's cache for all the levels below. Keys are places in
// the copy, which follow row order, so ties fall as they do by row number.
void halve_in_copy(const FloatMatrix& X, std::int32_t* order, std::size_t m) {
  const std::size_t d = X.cols();
  std::sort(order, order + m);
  std::vector<float> rows(m * d);
  for (std::size_t t = 0; t < m; ++t) {
    std::copy_n(X.data() + static_cast<std::size_t>(order[t]) * d, d, rows.data() + t * d);
  }
  std::vector<std::int32_t> place(m);
  std::iota(place.begin(), place.end(), 0);
  std::vector<float> lo, hi;
  std::vector<std::pair<float, std::int32_t>> keyed;
  std::vector<std::pair<std::size_t, std::size_t>> pending{{0, m}};
  auto row = [&](std::int32_t k) { return rows.data() + static_cast<std::size_t>(k) * d; };
  while (!pending.empty()) {
    const auto [begin, end] = pending.back();
    pending.pop_back();
    const std::size_t size = end - begin;
    if (!halve_piece(place.data() + begin, size, d, row, lo, hi, keyed)) continue;
    pending.emplace_back(begin + size / 2, end);
    pending.emplace_back(begin, begin + size / 2);
  }
  std::vector<std::int32_t> rows_of(order, order + m);
  for (std::size_t t = 0; t < m; ++t) order[t] = rows_of[static_cast<std::size_t>(place[t])];
}

}  // namespace

std::vector<std::int32_t> rows_by_locality(const FloatMatrix& X, std::size_t copy_bytes) {
  const std::size_t n = X.rows(), d = X.cols();
  std::vector<std::int32_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  if (n == 0 || d == 0) return order;
  // Pieces of at most this many rows are halved to the end in a copy.
  const std::size_t copied = copy_bytes / (d * sizeof(float));
  // Halve level by level; the pieces of one level are disjoint ranges of
  // `order`, each handled by one loop iteration, so the outcome does not
  // depend on the thread count. Pieces cost very differently (small and
  // all-alike ones end at once), so they go to whichever thread is free.
  std::vector<std::pair<std::size_t, std::size_t>> pieces{{0, n}}, next;
  while (!pieces.empty()) {
    std::vector<std::array<std::pair<std::size_t, std::size_t>, 2>> halves(pieces.size());
    parallel_for_chunked(static_cast<std::int64_t>(pieces.size()), [&](std::int64_t p) {
      const auto [begin, end] = pieces[static_cast<std::size_t>(p)];
      auto& out = halves[static_cast<std::size_t>(p)];
      out = {std::pair<std::size_t, std::size_t>{0, 0}, std::pair<std::size_t, std::size_t>{0, 0}};
      std::int32_t* first = order.data() + begin;
      const std::size_t size = end - begin;
      if (size > locality_group && size <= copied) {
        halve_in_copy(X, first, size);
        return;
      }
      // Keys are row numbers here, so ties are broken by row number: the
      // halves are then fixed by the data alone (which rows fall in each,
      // not their order within it, which nothing after depends on). (The
      // keyed buffer is one per piece, not per thread: one kept by each
      // thread would hold the largest piece's size for the rest of the run.)
      thread_local std::vector<float> lo, hi;
      std::vector<std::pair<float, std::int32_t>> keyed;
      auto row = [&](std::int32_t k) { return X.data() + static_cast<std::size_t>(k) * d; };
      if (!halve_piece(first, size, d, row, lo, hi, keyed)) return;
      const std::size_t mid = begin + size / 2;
      out = {std::pair<std::size_t, std::size_t>{begin, mid}, std::pair<std::size_t, std::size_t>{mid, end}};
    }, /*chunk=*/1);
    next.clear();
    for (const auto& h : halves) {
      for (const auto& piece : h) {
        if (piece.second > piece.first) next.push_back(piece);
      }
    }
    pieces.swap(next);
  }
  return order;
}

}  // namespace tessel::detail
