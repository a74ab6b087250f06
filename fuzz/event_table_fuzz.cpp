// Bytes -> event table or a clean error, in both table layouts and with small
// chunks so that per-chunk typing and joining are exercised.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "csv/event_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto layout : {tessel_script::Layout::cytometry, tessel_script::Layout::sequencing}) {
    for (const std::size_t chunk : {std::size_t{3}, std::size_t{10000}}) {
      tessel_script::ReadOptions options;
      options.layout = layout;
      options.chunk_rows = chunk;
      try {
        const auto table = tessel_script::read_event_table_text(text, options);
        // A table that reads must be internally consistent.
        if (table.measurements.rows() != table.rows) __builtin_trap();
        if (table.columns == 0 || table.measurements.cols() + 1 != table.columns) __builtin_trap();
        if (layout == tessel_script::Layout::sequencing && table.identifiers.size() != table.rows) __builtin_trap();
      } catch (const std::invalid_argument&) {
      } catch (const std::runtime_error&) {
      }
    }
  }
  return 0;
}
