// Ways of computing that give the same result (internal).
//
// A setting belongs here when it exists only so that a benchmark can compare
// two ways of computing the same bits: how memory is backed, how a pass is
// carried out. None of them changes a layout, a pair or a message; what
// changes results or the resources a run may take stays in the options of the
// piece it belongs to. The settings are process-wide and read when a piece
// of work begins (a large allocation, a loop's set-up), so a change reaches
// the work begun after it.
#pragma once

#include <cstddef>

namespace tessel::detail {

struct Tuning {
  // Large arrays read at random ask for 2 MiB pages before they are first
  // written (system/huge_pages.hpp); off, they are served as usual.
  bool huge_pages = true;

  // The optimisation loop (optimize/optimizer.hpp), read when a run of
  // iterations begins:
  // points numbered in the locality order of the starting layout (off: in
  // the layout's own order), so that the partners of a pair mostly sit near
  // each other in memory;
  bool renumber = true;
  // the Adam step inside the gradient pass (off: a pass, then the step);
  bool fused = true;
  // partner rows fetched this many list entries ahead (0 off, at most the
  // plan's fetch margin): at a million points the further pairs' partners come
  // from main memory, and a shorter distance left the loop waiting on them;
  int prefetch = 192;
  // the kernel compiled for two columns when the layout has two,
  bool two_d = true;
  // and that kernel four pairs at a time where the processor has AVX2.
  bool simd = true;
  // Further and MN entries in bands of this many layout rows (0: fitted to
  // the cache, optimize/pair_bands.hpp; at least the number of rows: none),
  std::size_t band_rows = 0;
  // fitted to a last-level cache of this many bytes (0: as the system
  // reports it, system/cache_size.hpp).
  std::size_t cache_bytes = 0;
};

// The process's tuning as last set; the defaults above until then.
Tuning tuning();
void set_tuning(const Tuning& tuning);

// Sets a tuning for the life of the object and puts the one before it back,
// so a benchmark's or a test's variant cannot outlive it.
class ScopedTuning {
 public:
  explicit ScopedTuning(const Tuning& tuning) : before_(detail::tuning()) { set_tuning(tuning); }
  ScopedTuning(const ScopedTuning&) = delete;
  ScopedTuning& operator=(const ScopedTuning&) = delete;
  ~ScopedTuning() { set_tuning(before_); }

 private:
  Tuning before_;
};

}  // namespace tessel::detail
