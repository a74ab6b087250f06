#include "system/cache_size.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include "optimize/pair_bands.hpp"

namespace {

namespace fs = std::filesystem;
using tessel::detail::automatic_band_rows;
using tessel::detail::cache_bytes_in;
using tessel::detail::parse_cache_size;

constexpr std::size_t mib = std::size_t{1} << 20;

TEST(CacheSize, ParsesSizesAsTheSystemWritesThem) {
  struct Case {
    const char* text;
    std::size_t bytes;
  };
  for (const Case c : {Case{"32768K", 32 * mib}, Case{"8M", 8 * mib}, Case{"1G", 1024 * mib}, Case{"1024", 1024},
                       Case{"", 0}, Case{"K", 0}, Case{"12Q", 0}, Case{"12K3", 0}, Case{"-4K", 0},
                       Case{"99999999999999999999999K", 0}}) {
    EXPECT_EQ(parse_cache_size(c.text), c.bytes) << '"' << c.text << '"';
  }
}

// A folder laid out as sysfs's: the largest level of data or unified cache
// counts, instruction caches and unreadable entries do not; a folder without
// caches reports none.
TEST(CacheSize, TakesTheLastLevelFromASysfsTree) {
  const fs::path root = fs::temp_directory_path() / ("tessel_cache_test_" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto index = [&](int i, const char* level, const char* type, const char* size) {
    const fs::path dir = root / "cpu0" / "cache" / ("index" + std::to_string(i));
    fs::create_directories(dir);
    std::ofstream(dir / "level") << level << "\n";
    std::ofstream(dir / "type") << type << "\n";
    std::ofstream(dir / "size") << size << "\n";
  };
  EXPECT_EQ(cache_bytes_in(root.string()), 0u);
  index(0, "1", "Data", "48K");
  index(1, "1", "Instruction", "32K");
  index(2, "2", "Unified", "1024K");
  EXPECT_EQ(cache_bytes_in(root.string()), mib);
  index(3, "3", "Unified", "32768K");
  EXPECT_EQ(cache_bytes_in(root.string()), 32 * mib);
  index(4, "4", "Instruction", "65536K");  // not data
  index(5, "5", "Unified", "lots");        // unreadable
  EXPECT_EQ(cache_bytes_in(root.string()), 32 * mib);
  fs::remove_all(root);
}

// Half the cache in two-column rows, a power of two; 8 MiB when nothing is
// reported; never more than 16 bands.
TEST(CacheSize, BandsFollowTheCache) {
  struct Case {
    std::size_t n, dims, cache, rows;
  };
  for (const Case c : {Case{1000000, 2, 8 * mib, 1 << 19}, Case{1000000, 2, 0, 1 << 19},
                       Case{1000000, 2, 32 * mib, 1 << 21}, Case{1000000, 2, 12 * mib, 1 << 19},
                       Case{1000000, 3, 8 * mib, 1 << 18}, Case{10000000, 2, mib, 625000},
                       Case{100, 2, 1, 7}}) {
    EXPECT_EQ(automatic_band_rows(c.n, c.dims, c.cache), c.rows) << c.n << " rows, cache " << c.cache;
  }
}

}  // namespace
