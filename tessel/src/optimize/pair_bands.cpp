#include "optimize/pair_bands.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "system/parallel.hpp"

namespace tessel::detail {

namespace {

constexpr std::int64_t block_points = PairPlan::block_points;

}  // namespace

std::uint32_t PairPlan::Band::large_count(std::size_t q) const {
  const auto it = std::lower_bound(large.begin(), large.end(), static_cast<std::int32_t>(q),
                                   [](const std::pair<std::int32_t, std::uint32_t>& e, std::int32_t p) { return e.first < p; });
  return it->second;
}

std::size_t automatic_band_rows(std::size_t n, std::size_t dims, std::size_t cache_bytes) {
  constexpr std::size_t most_bands = 16, unreported = std::size_t{8} << 20;
  const std::size_t bytes = (cache_bytes > 0 ? cache_bytes : unreported) / 2;
  const std::size_t rows = bytes / (sizeof(float) * std::max<std::size_t>(dims, 1));
  return std::max(std::bit_floor(std::max<std::size_t>(rows, 1)), (n + most_bands - 1) / most_bands);
}

namespace {

// Moves one kind's entries (MN 1 or further 2), the last of every list, into
// bands of band_rows plan rows, and closes the lists up over them.
std::vector<PairPlan::Band> band_kind(PairPlan& plan, std::size_t kind, std::size_t band_rows) {
  const std::size_t n = plan.n, moving = plan.moving;
  const std::size_t count = (n + band_rows - 1) / band_rows;
  const std::int64_t blocks = (static_cast<std::int64_t>(moving) + block_points - 1) / block_points;
  std::int64_t* offsets = plan.offsets.data();
  std::uint32_t* kind_start = plan.kind_start.data();
  const std::int32_t* entries = plan.partner.data();
  // The band of a partner: a shift for the automatic bands, a division
  // otherwise.
  const bool power_of_two = std::has_single_bit(band_rows);
  const int shift = std::countr_zero(band_rows);
  auto band_of = [&](std::int32_t p) {
    const auto row = static_cast<std::size_t>(p);
    return power_of_two ? row >> shift : row / band_rows;
  };
  // The kind's place in q's list: from where it starts to the list's end.
  auto start_of = [&](std::size_t q) { return static_cast<std::int64_t>(kind_start[2 * q + kind - 1]); };
  auto entries_of = [&](std::size_t q) {
    return std::pair<std::int64_t, std::int64_t>(offsets[q] + start_of(q), offsets[q + 1]);
  };
  auto block_points_of = [&](std::int64_t b) {
    const auto first = static_cast<std::size_t>(b * block_points);
    return std::pair<std::size_t, std::size_t>(first, std::min(moving, first + static_cast<std::size_t>(block_points)));
  };
  std::vector<PairPlan::Band> bands(count);
  for (PairPlan::Band& band : bands) {
    band.counts.resize(moving);
    band.block_start.assign(static_cast<std::size_t>(blocks) + 1, 0);
  }
  // Each point's entries counted band by band, in one read of the entries;
  // a block's totals go to block_start[b + 1] of each band.
  parallel_for(blocks, [&](std::int64_t b) {
    const auto [first, last] = block_points_of(b);
    std::vector<std::uint32_t> c(count);
    std::vector<std::int64_t> total(count, 0);
    for (std::size_t q = first; q < last; ++q) {
      const auto [from, to] = entries_of(q);
      std::fill(c.begin(), c.end(), 0u);
      for (std::int64_t e = from; e < to; ++e) ++c[band_of(entries[e])];
      for (std::size_t k = 0; k < count; ++k) {
        bands[k].counts[q] = static_cast<std::uint8_t>(std::min<std::uint32_t>(c[k], 255));
        total[k] += c[k];
      }
    }
    for (std::size_t k = 0; k < count; ++k) bands[k].block_start[static_cast<std::size_t>(b) + 1] = total[k];
  });
  for (std::size_t k = 0; k < count; ++k) {
    PairPlan::Band& band = bands[k];
    for (std::size_t q = 0; q < moving; ++q) {
      if (band.counts[q] < 255) continue;
      const auto [from, to] = entries_of(q);
      std::uint32_t c = 0;
      for (std::int64_t e = from; e < to; ++e) c += band_of(entries[e]) == k;
      band.large.emplace_back(static_cast<std::int32_t>(q), c);
    }
    for (std::size_t b = 1; b < band.block_start.size(); ++b) band.block_start[b] += band.block_start[b - 1];
    const auto total = static_cast<std::size_t>(band.block_start.back());
    band.partner.reserve(total + PairPlan::fetch_margin);
    band.partner.resize(total + PairPlan::fetch_margin);
    std::fill_n(band.partner.data() + total, PairPlan::fetch_margin, 0);
  }
  // The entries placed, again in one read, each band's in the lists' order.
  parallel_for(blocks, [&](std::int64_t b) {
    const auto [first, last] = block_points_of(b);
    std::vector<std::int32_t*> out(count);
    for (std::size_t k = 0; k < count; ++k)
      out[k] = bands[k].partner.data() + bands[k].block_start[static_cast<std::size_t>(b)];
    for (std::size_t q = first; q < last; ++q) {
      const auto [from, to] = entries_of(q);
      for (std::int64_t e = from; e < to; ++e) *out[band_of(entries[e])]++ = entries[e];
    }
  });
  // The kind's entries now live in the bands: close the lists up over them
  // (each list moves towards the start, so none is overwritten before it has
  // moved) and give back the room. Kinds after this one start at the end.
  std::int32_t* partner = plan.partner.data();
  std::int64_t kept = 0;
  for (std::size_t q = 0; q < moving; ++q) {
    const std::int64_t begin = offsets[q], length = start_of(q);
    if (kept != begin && length > 0) {
      std::memmove(partner + kept, partner + begin, static_cast<std::size_t>(length) * sizeof(std::int32_t));
    }
    offsets[q] = kept;
    kept += length;
    for (std::size_t later = kind; later < 2; ++later) kind_start[2 * q + later] = static_cast<std::uint32_t>(length);
  }
  offsets[moving] = kept;
  plan.partner.resize(static_cast<std::size_t>(kept) + PairPlan::fetch_margin);
  std::fill_n(plan.partner.data() + kept, PairPlan::fetch_margin, 0);
  plan.partner.shrink_to_fit();
  return bands;
}

}  // namespace

void plan_bands(PairPlan& plan, std::size_t band_rows) {
  if (plan.kinds != 3) throw std::logic_error("The pair plan takes its bands once every kind is placed");
  if (!plan.bands.empty()) throw std::logic_error("The pair plan's bands are already made");
  // Counted while every entry is still in the lists.
  plan.most_entries = 0;
  for (std::size_t q = 0; q < plan.moving; ++q)
    plan.most_entries = std::max(plan.most_entries, plan.offsets[q + 1] - plan.offsets[q]);
  if (band_rows == 0 || band_rows >= plan.n || plan.moving == 0) return;
  // The further entries first: they end every list, and once they have gone
  // the MN entries do. Each kind's entries are held twice only while they
  // move.
  plan.bands = band_kind(plan, 2, band_rows);
  plan.mn_bands = band_kind(plan, 1, band_rows);
}

}  // namespace tessel::detail
