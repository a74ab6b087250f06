// Bytes -> a checked gate file or a clean refusal; a file that reads is then
// applied to a few events over every channel it names (values of all kinds,
// not-a-number included), and each gate's events must lie inside its parent's.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <tessel/cytometry.hpp>
#include <tessel/gating.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<tessel::gating::GateFile> file;
  try {
    file.emplace(tessel::gating::GateFile::parse(text, "fuzz.xml"));
  } catch (const tessel::gating::gate_file_error&) {
    return 0;
  }
  tessel::cytometry::Spillover spillover;
  std::vector<std::string> names = file->channels();
  for (const std::string& n : file->channels()) {
    if (spillover.channels.size() < 3) spillover.channels.push_back(n);
  }
  const std::size_t s = spillover.channels.size();
  for (std::size_t i = 0; i < s; ++i) {
    for (std::size_t j = 0; j < s; ++j) spillover.values.push_back(i == j ? 1.0 : 0.1);
  }
  const float samples[] = {0.0f, 1.0f, -1.0f, 0.5f, 2.0f, 1e6f, -1e6f, std::numeric_limits<float>::quiet_NaN(), 3.0f};
  const std::size_t rows = 9;
  std::vector<float> values;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < names.size(); ++c) values.push_back(samples[(r + 3 * c) % 9]);
  }
  tessel::gating::Events events;
  events.values = values;
  events.rows = rows;
  events.names = names;
  events.spillover = s > 0 ? &spillover : nullptr;
  tessel::gating::Membership m;
  try {
    m = file->evaluate(events);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  const auto& gates = file->gates();
  if (m.inside.size() != gates.size()) __builtin_trap();
  for (std::size_t g = 0; g < gates.size(); ++g) {
    if (m.inside[g].size() != rows) __builtin_trap();
    if (gates[g].parent_id.empty()) continue;
    const auto parent = file->find(gates[g].parent_id);
    if (!parent) __builtin_trap();
    for (std::size_t r = 0; r < rows; ++r) {
      if (m.inside[g][r] > 1 || (m.inside[g][r] && !m.inside[*parent][r])) __builtin_trap();
    }
  }
  return 0;
}
