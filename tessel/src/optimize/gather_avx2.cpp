// The gradient pass's four-wide kernel for two-column layouts.
#include "optimize/gather_avx2.hpp"

#ifdef TESSEL_GATHER_AVX2

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace tessel::detail {

// The 2-D kernel with four pairs' terms side by side in 256-bit registers.
// Every lane runs the scalar kernel's operations on the same values in the
// same order (float differences and squares, then double sums, products and
// quotient), so the terms are the scalar kernel's, and each is turned into
// the same integer counts (exact_sum.hpp); integer sums do not depend on their
// order, so lanes sum apart and the bits are the scalar kernel's. Only AVX2 is
// enabled here, not FMA: a fused multiply-add would round differently.
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

namespace {

// The terms of four pairs from their float differences da = (x0 y0 x1 y1)
// and db = (x2 y2 x3 y3), each lane with its kind's shift and coefficient:
// (x, y) of pairs 0 and 2 in `even`, of pairs 1 and 3 in `odd`.
__attribute__((target("avx2"), always_inline)) inline void four_terms(__m128 da, __m128 db, __m256d shv,
                                                                     __m256d cwv, __m256d& even, __m256d& odd) {
  const __m256d one = _mm256_set1_pd(1.0);
  const __m128 dx = _mm_shuffle_ps(da, db, _MM_SHUFFLE(2, 0, 2, 0));
  const __m128 dy = _mm_shuffle_ps(da, db, _MM_SHUFFLE(3, 1, 3, 1));
  const __m256d d = _mm256_add_pd(_mm256_add_pd(one, _mm256_cvtps_pd(_mm_mul_ps(dx, dx))),
                                  _mm256_cvtps_pd(_mm_mul_ps(dy, dy)));
  const __m256d t = _mm256_add_pd(shv, d);
  const __m256d c = _mm256_div_pd(cwv, _mm256_mul_pd(t, t));
  const __m256d px = _mm256_mul_pd(c, _mm256_cvtps_pd(dx));
  const __m256d py = _mm256_mul_pd(c, _mm256_cvtps_pd(dy));
  even = _mm256_unpacklo_pd(px, py);
  odd = _mm256_unpackhi_pd(px, py);
}

// Lane sums of the counts of terms (x, y, x, y), the high and the low unit
// apart, and the lanes that met a term out of range. A count is the bit
// pattern of the term plus 1.5 x 2^52 less that of 1.5 x 2^52; the lanes add
// the patterns and `steps` counts them, and the fold takes away the bias once
// for all (integer sums wrap, so that is exact). A lane takes at most two
// terms of at most 2^41 high units per step of four entries, so a stretch is
// folded into the 128-bit sums at least every 2^20 entries, long before a
// lane's true sum could reach 2^63.
struct LaneSums {
  __m256i high, low;
  __m256d out;
  std::int64_t steps;
};
constexpr std::int64_t lane_fold_entries = std::int64_t{1} << 20;

__attribute__((target("avx2"), always_inline)) inline LaneSums no_sums() {
  return LaneSums{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_pd(), 0};
}

// Terms already in high units into the lane sums; Checked: out-of-range
// lanes noted.
template <bool Checked>
__attribute__((target("avx2"), always_inline)) inline void add_terms(LaneSums& s, __m256d a, __m256d limit) {
  const __m256d round = _mm256_set1_pd(sum_round);
  if constexpr (Checked) {
    const __m256d size = _mm256_andnot_pd(_mm256_set1_pd(-0.0), a);
    s.out = _mm256_or_pd(s.out, _mm256_cmp_pd(size, limit, _CMP_NLE_UQ));  // beyond, or NaN
  }
  const __m256d high_plus = _mm256_add_pd(a, round);
  const __m256d high = _mm256_sub_pd(high_plus, round);
  const __m256d low_plus = _mm256_add_pd(_mm256_sub_pd(a, high), _mm256_set1_pd(sum_round_low));
  s.high = _mm256_add_epi64(s.high, _mm256_castpd_si256(high_plus));
  s.low = _mm256_add_epi64(s.low, _mm256_castpd_si256(low_plus));
  ++s.steps;
}

// The lane sums into the sums of x (lanes 0 and 2) and y (1 and 3), and
// cleared; a coordinate that met a term out of range is marked.
__attribute__((target("avx2"), always_inline)) inline void fold(WideSum (&acc)[2], LaneSums& s) {
  // Lanes 0 + 2 and 1 + 3, less the bias of every pattern added.
  const __m128i bias = _mm_set1_epi64x(static_cast<long long>(std::bit_cast<std::uint64_t>(sum_round) *
                                                              static_cast<std::uint64_t>(2 * s.steps)));
  const __m128i high = _mm_sub_epi64(
      _mm_add_epi64(_mm256_castsi256_si128(s.high), _mm256_extracti128_si256(s.high, 1)), bias);
  const __m128i low_bias = _mm_set1_epi64x(static_cast<long long>(
      std::bit_cast<std::uint64_t>(sum_round_low) * static_cast<std::uint64_t>(2 * s.steps)));
  const __m128i low = _mm_sub_epi64(
      _mm_add_epi64(_mm256_castsi256_si128(s.low), _mm256_extracti128_si256(s.low, 1)), low_bias);
  const std::int64_t h[2] = {_mm_cvtsi128_si64(high), _mm_extract_epi64(high, 1)};
  const std::int64_t l[2] = {_mm_cvtsi128_si64(low), _mm_extract_epi64(low, 1)};
  const int out = _mm256_movemask_pd(s.out);
  for (int k = 0; k < 2; ++k) {
    acc[k] = (out >> k) & 5 ? sum_mark : acc[k] + static_cast<WideSum>(h[k]) * sum_high_unit + l[k];
  }
  s = no_sums();
}

// Row r of a two-column layout as the low two lanes.
__attribute__((target("avx2"), always_inline)) inline __m128 layout_row(const float* Y, std::int32_t r) {
  return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(Y + 2 * static_cast<std::size_t>(r))));
}

// One stretch of entries into a point's lane sums, four pairs at a time:
// entries [from, end) of `partner`, whose MN and further entries start at
// mn_at and fp_at; coefficients in high units. The last step of a stretch
// whose length is no multiple of four reads entries past its end (the
// partner arrays end with a margin of zeros, so they exist) and takes their
// terms as exact zeros.
template <bool Checked>
__attribute__((target("avx2"), always_inline)) inline void stretch_2d_avx2(
    LaneSums& sums, WideSum (&acc)[2], const std::int32_t* partner, std::int64_t from, std::int64_t end,
    std::int64_t mn_at, std::int64_t fp_at, std::int64_t ahead, const float* Y, float qx, float qy,
    const double* shift, const double* wc, const SumScale& scale) {
  const __m256d sh0 = _mm256_set1_pd(shift[0]), sh1 = _mm256_set1_pd(shift[1]), sh2 = _mm256_set1_pd(shift[2]);
  const __m256d cw0 = _mm256_set1_pd(wc[0]), cw1 = _mm256_set1_pd(wc[1]), cw2 = _mm256_set1_pd(wc[2]);
  const __m256d limit = _mm256_set1_pd(scale.limit);
  const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
  const __m128 qv = _mm_setr_ps(qx, qy, qx, qy);
  // A lane's kind follows from its place in the entries: at or past mn_at
  // is MN, at or past fp_at further.
  const __m256i mn_last = _mm256_set1_epi64x(mn_at - 1), fp_last = _mm256_set1_epi64x(fp_at - 1);
  const __m256i end_v = _mm256_set1_epi64x(end);
  for (std::int64_t e = from; e < end; e += 4) {
    if (sums.steps >= lane_fold_entries / 2) fold(acc, sums);
    if (ahead > 0) {
      const std::int32_t* next = partner + e + ahead;
      __builtin_prefetch(Y + 2 * static_cast<std::size_t>(next[0]));
      __builtin_prefetch(Y + 2 * static_cast<std::size_t>(next[1]));
      __builtin_prefetch(Y + 2 * static_cast<std::size_t>(next[2]));
      __builtin_prefetch(Y + 2 * static_cast<std::size_t>(next[3]));
    }
    const __m128 a = _mm_movelh_ps(layout_row(Y, partner[e]), layout_row(Y, partner[e + 1]));      // x0 y0 x1 y1
    const __m128 b4 = _mm_movelh_ps(layout_row(Y, partner[e + 2]), layout_row(Y, partner[e + 3]));  // x2 y2 x3 y3
    const __m256i place = _mm256_add_epi64(_mm256_set1_epi64x(e), lane);
    const __m256d is_mn = _mm256_castsi256_pd(_mm256_cmpgt_epi64(place, mn_last));
    const __m256d is_fp = _mm256_castsi256_pd(_mm256_cmpgt_epi64(place, fp_last));
    const __m256d shv = _mm256_blendv_pd(_mm256_blendv_pd(sh0, sh1, is_mn), sh2, is_fp);
    const __m256d cwv = _mm256_blendv_pd(_mm256_blendv_pd(cw0, cw1, is_mn), cw2, is_fp);
    __m256d even, odd;
    four_terms(_mm_sub_ps(qv, a), _mm_sub_ps(qv, b4), shv, cwv, even, odd);
    if (e + 4 > end) {
      // Pairs at or past the end: their lanes' terms become +0.
      const __m256d in = _mm256_castsi256_pd(_mm256_cmpgt_epi64(end_v, place));
      even = _mm256_and_pd(even, _mm256_unpacklo_pd(in, in));
      odd = _mm256_and_pd(odd, _mm256_unpackhi_pd(in, in));
    }
    add_terms<Checked>(sums, even, limit);
    add_terms<Checked>(sums, odd, limit);
  }
}

// The stretch with the range check or without.
__attribute__((target("avx2"), always_inline)) inline void stretch_2d(
    bool checked, LaneSums& sums, WideSum (&acc)[2], const std::int32_t* partner, std::int64_t from, std::int64_t end,
    std::int64_t mn_at, std::int64_t fp_at, std::int64_t ahead, const float* Y, const float* yq, const double* shift,
    const double* wc, const SumScale& scale) {
  if (checked) {
    stretch_2d_avx2<true>(sums, acc, partner, from, end, mn_at, fp_at, ahead, Y, yq[0], yq[1], shift, wc, scale);
  } else {
    stretch_2d_avx2<false>(sums, acc, partner, from, end, mn_at, fp_at, ahead, Y, yq[0], yq[1], shift, wc, scale);
  }
}

}  // namespace

template <bool Fused>
__attribute__((target("avx2"))) void block_2d_avx2(const PassLists& lists, const Sweep& sweep, std::int64_t b,
                                                   std::int64_t first, std::int64_t last, const float* Y,
                                                   const double* shift, const double* wc, const SumScale& scale,
                                                   bool checked, float* G, float* Ynext, float* M, float* V, const AdamStep* step) {
  const std::int64_t ahead = lists.ahead;
  // A point's finished sums: its Adam step or its gradient row.
  auto finish = [&](std::int64_t q, const WideSum* acc) {
    const float* yq = Y + 2 * static_cast<std::size_t>(q);
    const std::size_t row = 2 * static_cast<std::size_t>(q);
    for (std::size_t k = 0; k < 2; ++k) {
      const float g = sum_value(acc[k], scale);
      if constexpr (Fused) {
        Ynext[row + k] = adam_coordinate(yq[k], M[row + k], V[row + k], g, *step);
      } else {
        G[row + k] = g;
      }
    }
  };
  if (sweep.lists) {
    for (std::int64_t q = first; q < last; ++q) {
      const float* yq = Y + 2 * static_cast<std::size_t>(q);
      WideSum acc[2] = {0, 0};
      LaneSums sums = no_sums();
      std::int64_t from[2], to[2], mn_at, fp_at;
      const int stretches = lists.stretches(q, from, to, mn_at, fp_at);
      for (int s = 0; s < stretches; ++s)
        stretch_2d(checked, sums, acc, lists.partner, from[s], to[s], mn_at, fp_at, ahead, Y, yq, shift, wc, scale);
      fold(acc, sums);
      if (!sweep.banded()) {
        finish(q, acc);  // the one sweep of a pass without bands
      } else {
        sweep.carry[2 * q] = acc[0];
        sweep.carry[2 * q + 1] = acc[1];
      }
    }
  }
  if (!sweep.banded()) return;
  // The band's MN entries, then its further ones, point by point.
  for (int k = 0; k < 2; ++k) {
    if (sweep.band[k] == nullptr) continue;
    const PairPlan::Band& band = *sweep.band[k];
    const int kind = k + 1;
    std::int64_t next = band.block_start[static_cast<std::size_t>(b)];
    for (std::int64_t q = first; q < last; ++q) {
      const std::int64_t from = next;
      next += band.count(static_cast<std::size_t>(q));
      if (next == from) continue;
      const float* yq = Y + 2 * static_cast<std::size_t>(q);
      // All of the stretch is of this band's kind.
      const std::int64_t fp_at = kind == 1 ? next : from;
      WideSum acc[2] = {sweep.carry[2 * q], sweep.carry[2 * q + 1]};
      LaneSums sums = no_sums();
      stretch_2d(checked, sums, acc, band.partner.data(), from, next, from, fp_at, ahead, Y, yq, shift, wc, scale);
      fold(acc, sums);
      sweep.carry[2 * q] = acc[0];
      sweep.carry[2 * q + 1] = acc[1];
    }
  }
  if (sweep.last) {
    for (std::int64_t q = first; q < last; ++q) finish(q, sweep.carry + 2 * q);
  }
}

template __attribute__((target("avx2"))) void block_2d_avx2<false>(const PassLists&, const Sweep&, std::int64_t,
                                                                   std::int64_t, std::int64_t, const float*,
                                                                   const double*, const double*, const SumScale&,
                                                                   bool, float*, float*, float*, float*, const AdamStep*);
template __attribute__((target("avx2"))) void block_2d_avx2<true>(const PassLists&, const Sweep&, std::int64_t,
                                                                  std::int64_t, std::int64_t, const float*,
                                                                  const double*, const double*, const SumScale&,
                                                                  bool, float*, float*, float*, float*, const AdamStep*);

}  // namespace tessel::detail

#endif
