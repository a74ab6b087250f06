// The DATA segment of an FCS data set decoded block by block into the value
// store (events x channels, row-major).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include <tessel/huge_pages.hpp>

#include "fcs/fcs_input.hpp"
#include "fcs/fcs_layout.hpp"

namespace tessel::fcs {

template <class T>
void decode_block(const unsigned char* bytes, std::size_t events, const DataLayout& layout, T* out) {
  const std::size_t channels = layout.channels.size();
  const bool little = layout.little;
  for (std::size_t e = 0; e < events; ++e) {
    for (std::size_t c = 0; c < channels; ++c) {
      const ChannelLayout& L = layout.channels[c];
      std::uint64_t raw = 0;
      if (little) {
        for (unsigned k = L.bytes; k-- > 0;) raw = (raw << 8) | bytes[k];
      } else {
        for (unsigned k = 0; k < L.bytes; ++k) raw = (raw << 8) | bytes[k];
      }
      bytes += L.bytes;
      double value;
      if (L.type == ValueType::f32) {
        value = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(raw)));
      } else if (L.type == ValueType::f64) {
        value = std::bit_cast<double>(raw);
      } else {
        raw &= L.mask;
        value = static_cast<double>(raw);
        if (L.log_decades > 0) value = std::pow(10.0, L.log_decades * value / L.range) * L.log_offset;
      }
      *out++ = static_cast<T>(value);
    }
  }
}

template <class T>
void byte_swap_values(T* values, std::size_t n) {
  using Word = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  for (std::size_t i = 0; i < n; ++i) {
    Word w;
    std::memcpy(&w, values + i, sizeof w);
    w = sizeof(T) == 4 ? static_cast<Word>(__builtin_bswap32(static_cast<std::uint32_t>(w)))
                       : static_cast<Word>(__builtin_bswap64(static_cast<std::uint64_t>(w)));
    std::memcpy(values + i, &w, sizeof w);
  }
}

// The `events` events from byte `data_begin`; throws std::invalid_argument
// when the file ends first.
template <class T>
std::vector<T> read_values(Input& input, std::uint64_t data_begin, std::size_t events, const DataLayout& layout) {
  const std::size_t channels = layout.channels.size();
  const std::size_t bytes_per_event = layout.bytes_per_event;
  std::vector<T> values;
  // The count is only trusted for memory once the file is known to hold it.
  if (input.size()) {
    values.reserve(events * channels);
    // The first touch of fresh memory costs one page fault per 4 KB page,
    // which for a value store of hundreds of MB outweighs the copying itself.
    advise_huge_pages(values.data(), values.capacity() * sizeof(T));
  }
  // Values stored as the file stores them are read straight into the store.
  const bool direct = layout.uniform && ((layout.common_type == ValueType::f32 && sizeof(T) == 4) ||
                                         (layout.common_type == ValueType::f64 && sizeof(T) == 8));
  const bool host_little = std::endian::native == std::endian::little;
  // Blocks of about 1 MB: filled while the freshly zeroed store is in cache.
  const std::size_t block_events = std::max<std::size_t>(1, (std::size_t{1} << 20) / bytes_per_event);
  std::vector<unsigned char> buffer;
  if (!direct) buffer.resize(std::min(block_events, events) * bytes_per_event);
  for (std::size_t done = 0; done < events;) {
    const std::size_t n = std::min(block_events, events - done);
    values.resize((done + n) * channels);
    T* out = values.data() + done * channels;
    const std::uint64_t at = data_begin + static_cast<std::uint64_t>(done) * bytes_per_event;
    char* destination = direct ? reinterpret_cast<char*>(out) : reinterpret_cast<char*>(buffer.data());
    if (!input.read_at(at, destination, n * bytes_per_event)) {
      malformed("the file is truncated: it ends inside DATA, which starts at byte " + std::to_string(data_begin) +
                " and needs " + std::to_string(static_cast<std::uint64_t>(events) * bytes_per_event) +
                " bytes for the " + std::to_string(events) + " events of $TOT");
    }
    if (direct) {
      if (layout.little != host_little) byte_swap_values(out, n * channels);
    } else {
      decode_block(buffer.data(), n, layout, out);
    }
    done += n;
  }
  return values;
}

}  // namespace tessel::fcs
