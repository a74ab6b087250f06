// Seeded choice of a subset of rows, e.g. the events of each file that go into
// a pooled fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessel {

// k of the row indices 0 ... n - 1 (all n when k >= n), in increasing order.
// Each row draws a key from `seed` and its own index alone, and the k smallest
// keys win, so the choice depends neither on the thread count nor on how the
// rows are stored, and a larger k keeps every row a smaller k chose.
std::vector<std::size_t> sample_rows(std::size_t n, std::size_t k, std::uint64_t seed);

}  // namespace tessel
