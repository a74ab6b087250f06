// The library's own small random generator: fast, cheap to seed, and the same
// sequence with every standard library.
#pragma once

#include <cmath>
#include <cstdint>

namespace tessel {

// splitmix64: its increment, and its finaliser, through which every input bit
// reaches every output bit. A generator's seeding and the keys of seeded
// draws that need no generator (row samples, placement draws) are made of it.
inline constexpr std::uint64_t splitmix64_increment = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t splitmix64_mix(std::uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// xoshiro256** seeded through splitmix64. Seeding costs four splitmix steps, so
// the deterministic samplers can afford to reseed before every draw.
class Rng {
 public:
  Rng() { seed(0); }
  explicit Rng(std::uint64_t s) { seed(s); }

  // Any 64-bit value is a valid seed; signed seeds are taken modulo 2^64
  // (two's complement), so every whole-number seed the library forms maps to
  // exactly one generator state.
  void seed(std::uint64_t s) noexcept {
    for (auto& word : s_) {
      s += splitmix64_increment;
      word = splitmix64_mix(s);
    }
    has_spare_ = false;
  }

  std::uint64_t next() noexcept {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  // Uniform whole number in [0, bound) for bound >= 1, without modulo bias
  // (Lemire's multiply-and-reject).
  std::uint32_t uniform(std::uint32_t bound) noexcept {
    std::uint64_t m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(next() >> 32)) * bound;
    auto low = static_cast<std::uint32_t>(m);
    if (low < bound) {
      const std::uint32_t threshold = static_cast<std::uint32_t>(-bound) % bound;
      while (low < threshold) {
        m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(next() >> 32)) * bound;
        low = static_cast<std::uint32_t>(m);
      }
    }
    return static_cast<std::uint32_t>(m >> 32);
  }

  // Uniform real in [0, 1) with 53 random bits.
  double uniform01() noexcept { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  // Standard normal draw (Marsaglia's polar method; the second value of each
  // accepted pair is kept for the next call).
  double normal() noexcept {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    double u, v, s;
    do {
      u = 2.0 * uniform01() - 1.0;
      v = 2.0 * uniform01() - 1.0;
      s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0);
    const double f = std::sqrt(-2.0 * std::log(s) / s);
    spare_ = v * f;
    has_spare_ = true;
    return u * f;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4]{};
  double spare_ = 0.0;
  bool has_spare_ = false;
};

// The calling thread's generator for unseeded draws. Each thread's generator
// starts from fresh entropy the first time it is used, so unseeded runs differ
// from process to process.
Rng& thread_rng();

}  // namespace tessel
