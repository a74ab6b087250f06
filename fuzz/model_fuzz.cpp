// The model loader on arbitrary bytes: it either refuses them with
// std::invalid_argument or returns a model that writes back, reads back, and
// places rows (neighbours, MN and further partners, a few iterations of the
// loop) without reading out of bounds or asking for more than its own values
// allow. Each input is tried as it is
// and once more with its length field and checksum made right, so that the
// mutations reach the sections behind the checksum.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <tessel/model.hpp>

#include "model/transform.hpp"

namespace {

std::uint64_t fnv1a64(const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
  return h;
}

void put_le(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int k = 0; k < 8; ++k) b[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
}

void try_load(const std::vector<std::uint8_t>& bytes) {
  tessel::Model model;
  try {
    model = tessel::model_from_bytes(bytes);
  } catch (const std::invalid_argument&) {
    return;
  }
  const std::vector<std::uint8_t> again = tessel::model_to_bytes(model);
  tessel::model_from_bytes(again);
  // Placing rows needs an index over the fitted rows; keep that cheap.
  if (model.rows.rows() <= 200 && model.preprocessing.input_cols <= 256) {
    const auto index = tessel::detail::build_placement_index(model);
    tessel::FloatMatrix rows(3, model.preprocessing.input_cols);
    for (std::size_t k = 0; k < rows.size(); ++k) rows.values()[k] = static_cast<float>(k % 5);
    try {
      const auto placed = tessel::detail::place_start(model, index, rows);
      if (placed.start.rows() != 3) __builtin_trap();
      const tessel::FloatMatrix prepared = model.preprocessing.apply(rows);
      const std::vector<std::uint64_t> seeds = {1, 2, 3};
      const auto partners = tessel::detail::place_partners(model, prepared, placed.pair_neighbors, seeds);
      if (partners.pair_MN.rows() != 3 * static_cast<std::size_t>(model.n_MN) ||
          partners.pair_FP.rows() != 3 * static_cast<std::size_t>(model.n_FP)) {
        __builtin_trap();
      }
      tessel::detail::PlacementSchedule schedule;
      schedule.iterations = 3;
      const auto layout = tessel::detail::transform_rows(model, index, rows, /*base=*/7, schedule);
      if (layout.rows() != 3 || layout.cols() != static_cast<std::size_t>(model.n_dims)) __builtin_trap();
    } catch (const std::invalid_argument&) {
      // Rows far outside a model's range are refused, which is fine.
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  try_load(bytes);
  if (bytes.size() >= 40) {
    put_le(bytes, 16, bytes.size());
    put_le(bytes, bytes.size() - 8, fnv1a64(bytes.data(), bytes.size() - 8));
    try_load(bytes);
  }
  return 0;
}
