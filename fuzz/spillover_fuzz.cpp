// Spillover matrices and preparation records from untrusted text: the FCS
// keyword form, the exported CSV form and the record kept in model files
// never crash, refuse only with std::invalid_argument, and what they accept
// reads back the same after writing.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include <tessel/cytometry.hpp>
#include <tessel/preparation.hpp>

namespace cy = tessel::cytometry;

namespace {

void check_matrix(const cy::Spillover& s) {
  const cy::Spillover again = cy::parse_spillover(cy::format_spillover(s));
  if (again.values != s.values || again.channels.size() != s.channels.size()) __builtin_trap();
  if (s.channels.size() > 64) return;
  try {
    const cy::Compensation comp(s, s.channels);
    std::vector<float> row(s.channels.size(), 1.0f);
    comp.apply_row(row);
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    check_matrix(cy::parse_spillover(text));
  } catch (const std::invalid_argument&) {
  }
  try {
    check_matrix(cy::parse_spillover_csv(text));
  } catch (const std::invalid_argument&) {
  }
  try {
    const cy::Preparation p = cy::preparation_from_text(text);
    if (!(cy::preparation_from_text(cy::preparation_to_text(p)) == p)) __builtin_trap();
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
