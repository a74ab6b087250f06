// The size of the processor's last-level cache, as the system reports it
// (internal).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessel::detail {

// Bytes of the largest-level data or unified cache of the first processor:
// from sysfs (/sys/devices/system/cpu), else from sysconf; 0 when neither
// reports one. Asked once per process.
std::size_t last_level_cache_bytes();

// The same from a tree laid out as sysfs's `cpu` folder: cpu0/cache/index*/
// with the files `level`, `type` and `size`; 0 when it holds no cache.
std::size_t cache_bytes_in(const std::string& cpu_folder);

// A size as sysfs writes it: digits with an optional K, M or G suffix (of
// 1024); 0 for anything else.
std::size_t parse_cache_size(std::string_view text);

}  // namespace tessel::detail
