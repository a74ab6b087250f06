// The gradient pass's four-wide kernel for two-column layouts.
#include "optimize/gather_avx2.hpp"

#ifdef TESSEL_GATHER_AVX2

#include <immintrin.h>

#include <cstddef>
#include <vector>

namespace tessel::detail {

namespace {

// The 2-D kernel with four pairs' terms side by side in 256-bit registers.
// Every lane runs the scalar kernel's operations on the same values in the
// same order (float differences and squares, then double sums, the quotient
// by the squared shifted distance and the products, the coefficients already
// in the sums' unit), so the terms are the scalar kernel's, and each is
// rounded to the same whole count of the unit (exact_sum.hpp). Integer sums do not depend on their order, so the lanes
// sum apart and the bits are the scalar kernel's. Only AVX2 is enabled here,
// not FMA: a fused multiply-add would round differently.

// One pair's term as the scalar kernel forms it, for the entries of a band
// stream outside a step of four: point (qx, qy), partner row yp, the kind's
// shift and coefficient.
inline __m128d one_term(float qx, float qy, const float* yp, double shift, double wc) {
  const float y0 = qx - yp[0], y1 = qy - yp[1];
  const float s0 = y0 * y0, s1 = y1 * y1;
  double d = 1.0;
  d += s0;
  d += s1;
  const double t = shift + d;
  const double c = wc / (t * t);
  return _mm_setr_pd(c * static_cast<double>(y0), c * static_cast<double>(y1));
}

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

// Terms in units as bit patterns whose difference from sum_round's is their
// count (exact_sum.hpp).
__attribute__((target("avx2"), always_inline)) inline __m256i patterns(__m256d a) {
  return _mm256_castpd_si256(_mm256_add_pd(a, _mm256_set1_pd(sum_round)));
}
__attribute__((target("avx2"), always_inline)) inline __m128i patterns(__m128d a) {
  return _mm_castpd_si128(_mm_add_pd(a, _mm_set1_pd(sum_round)));
}

// Lanes whose term is out of range (beyond the limit, or NaN).
__attribute__((target("avx2"), always_inline)) inline __m256d out_of_range(__m256d a, __m256d limit) {
  return _mm256_cmp_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), a), limit, _CMP_NLE_UQ);
}
__attribute__((target("avx2"), always_inline)) inline __m128d out_of_range(__m128d a, __m128d limit) {
  return _mm_cmp_pd(_mm_andnot_pd(_mm_set1_pd(-0.0), a), limit, _CMP_NLE_UQ);
}

// The rows of the four partners at `next` asked for ahead of their use
// (written out: a loop of four costs measurably more on one thread).
__attribute__((always_inline)) inline void fetch_four(const float* Y, const std::int32_t* next) {
  __builtin_prefetch(Y + 2 * static_cast<std::size_t>(next[0]));
  __builtin_prefetch(Y + 2 * static_cast<std::size_t>(next[1]));
  __builtin_prefetch(Y + 2 * static_cast<std::size_t>(next[2]));
  __builtin_prefetch(Y + 2 * static_cast<std::size_t>(next[3]));
}

// Row r of a two-column layout as the low two lanes.
__attribute__((target("avx2"), always_inline)) inline __m128 layout_row(const float* Y, std::int32_t r) {
  return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(Y + 2 * static_cast<std::size_t>(r))));
}

// One stretch of entries into a point's sums (x, y), four pairs at a time:
// entries [from, end) of `partner`, whose MN and further entries start at
// mn_at and fp_at, coefficients in units. The lanes add the terms' patterns,
// and the constant of every pattern is taken away once at the end. A last
// step of fewer than four entries reads entries past the end (the partner
// arrays end with a margin of zeros, so they exist) and takes their terms as
// exact zeros. Checked: a coordinate that meets a term out of range is marked.
template <bool Checked>
__attribute__((target("avx2"), always_inline)) inline __m128i stretch_2d_avx2(
    __m128i acc, const std::int32_t* partner, std::int64_t from, std::int64_t end, std::int64_t mn_at,
    std::int64_t fp_at, std::int64_t ahead, const float* Y, float qx, float qy, const double* shift,
    const double* wc, __m256d limit) {
  const __m256d sh0 = _mm256_set1_pd(shift[0]), sh1 = _mm256_set1_pd(shift[1]), sh2 = _mm256_set1_pd(shift[2]);
  const __m256d cw0 = _mm256_set1_pd(wc[0]), cw1 = _mm256_set1_pd(wc[1]), cw2 = _mm256_set1_pd(wc[2]);
  const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
  const __m128 qv = _mm_setr_ps(qx, qy, qx, qy);
  // A lane's kind follows from its place in the entries: at or past mn_at
  // is MN, at or past fp_at further.
  const __m256i mn_last = _mm256_set1_epi64x(mn_at - 1), fp_last = _mm256_set1_epi64x(fp_at - 1);
  const __m256i end_v = _mm256_set1_epi64x(end);
  __m256i sums = _mm256_setzero_si256();  // patterns of x, y, x, y
  __m256d out = _mm256_setzero_pd();
  std::int64_t e = from;
  for (; e < end; e += 4) {
    if (ahead > 0) fetch_four(Y, partner + e + ahead);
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
    if constexpr (Checked) out = _mm256_or_pd(out, _mm256_or_pd(out_of_range(even, limit), out_of_range(odd, limit)));
    sums = _mm256_add_epi64(sums, _mm256_add_epi64(patterns(even), patterns(odd)));
  }
  // Every lane took two patterns per step, so each coordinate four.
  const std::uint64_t steps = static_cast<std::uint64_t>((end - from + 3) / 4);
  const __m128i constant = _mm_set1_epi64x(static_cast<long long>(sum_round_bits * 4 * steps));
  const __m128i total = _mm_sub_epi64(
      _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1)), constant);
  acc = _mm_add_epi64(acc, total);
  if constexpr (Checked) {
    const __m128d bad = _mm_or_pd(_mm256_castpd256_pd128(out), _mm256_extractf128_pd(out, 1));
    acc = _mm_castpd_si128(_mm_blendv_pd(_mm_castsi128_pd(acc), _mm_castsi128_pd(_mm_set1_epi64x(sum_mark)), bad));
  }
  return acc;
}

// The stretch with the range check or without.
__attribute__((target("avx2"), always_inline)) inline __m128i stretch_2d(
    bool checked, __m128i acc, const std::int32_t* partner, std::int64_t from, std::int64_t end, std::int64_t mn_at,
    std::int64_t fp_at, std::int64_t ahead, const float* Y, const float* yq, const double* shift, const double* wc,
    __m256d limit) {
  if (from >= end) return acc;
  return checked ? stretch_2d_avx2<true>(acc, partner, from, end, mn_at, fp_at, ahead, Y, yq[0], yq[1], shift, wc, limit)
                 : stretch_2d_avx2<false>(acc, partner, from, end, mn_at, fp_at, ahead, Y, yq[0], yq[1], shift, wc, limit);
}

// A term's counts into its owner q's sums: for q's first entry of the stream
// (the `at`-th point that has entries), to the sums q carried in, kept aside
// in `starts`; to the running sums acc otherwise. Chosen without a branch
// (which entry starts a point is a coin toss to the processor), and the
// carried sums are read from their copy, not from where the running sums are
// stored, so that no addition waits for a store to come back. A term out of
// range (`bad`) marks the sums instead. The new sums are stored for q and
// returned.
__attribute__((target("avx2"), always_inline)) inline __m128i add_to_owner(__m128i acc, std::int64_t* carry,
                                                                          const std::int64_t* starts, std::int32_t q,
                                                                          std::int32_t& previous, std::int64_t& at,
                                                                          __m128i counts, __m128i bad) {
  const bool fresh = q != previous;
  at += fresh ? 1 : 0;
  const __m128i mask = _mm_set1_epi64x(-static_cast<long long>(fresh));
  const __m128i start = _mm_loadu_si128(reinterpret_cast<const __m128i*>(starts + 2 * at));
  acc = _mm_add_epi64(_mm_blendv_epi8(acc, start, mask), counts);
  acc = _mm_blendv_epi8(acc, _mm_set1_epi64x(sum_mark), bad);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(carry + 2 * static_cast<std::size_t>(q)), acc);
  previous = q;
  return acc;
}

// One band's entries of a block of points [first, last), its m entries from
// `begin`, into their carried sums. A band holds a few entries per point
// (about four in the loop's use), too few for a loop per point to pay: a
// point's own loop, its ends and its sums' loads and stores cost more than its
// terms. So the block's entries are taken as one stream, four at a time
// whoever owns them, each lane with its owner's row, and every term's counts
// are added to its owner's sums: the first of a point's entries to the sums
// it carried in, each later one to the sums so far, which are stored back
// after every entry (the last store stays).
template <bool Checked>
__attribute__((target("avx2"))) void band_2d_avx2(const PairPlan::Band& band, std::int64_t begin, std::int64_t m,
                                                  std::int64_t first, std::int64_t last, const float* Y, double shift,
                                                  double wc, std::int64_t ahead, double limit, std::int64_t* carry) {
  if (m == 0) return;
  // The owner of every entry, written eight at a time per point (one store;
  // the next point's overwrite the surplus), so the room has eight to spare;
  // and the carried sums of the points that have entries, in point order.
  thread_local std::vector<std::int32_t> owners;
  thread_local std::vector<std::int64_t> carried;
  if (owners.size() < static_cast<std::size_t>(m) + 8) owners.resize(static_cast<std::size_t>(m) + 8);
  if (carried.size() < 2 * static_cast<std::size_t>(last - first + 1)) carried.resize(2 * static_cast<std::size_t>(last - first + 1));
  std::int32_t* owner = owners.data();
  std::int64_t* starts = carried.data();
  std::int64_t k = 0, points = 0;
  for (std::int64_t q = first; q < last; ++q) {
    const std::uint32_t c = band.count(static_cast<std::size_t>(q));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(owner + k), _mm256_set1_epi32(static_cast<std::int32_t>(q)));
    for (std::uint32_t j = 8; j < c; ++j) owner[k + j] = static_cast<std::int32_t>(q);
    k += c;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(starts + 2 * points),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(carry + 2 * q)));
    points += c != 0 ? 1 : 0;
  }
  const std::int32_t* partner = band.partner.data() + begin;
  __m128i acc = _mm_setzero_si128();
  std::int32_t previous = -1;
  std::int64_t at = -1;
  const __m256d shv = _mm256_set1_pd(shift), cwv = _mm256_set1_pd(wc), limit4 = _mm256_set1_pd(limit);
  const __m256i constant = _mm256_set1_epi64x(static_cast<long long>(sum_round_bits));
  const __m128i none = _mm_setzero_si128();
  std::int64_t e = 0;
  for (; e + 4 <= m; e += 4) {
    if (ahead > 0) fetch_four(Y, partner + e + ahead);
    const std::int32_t* o = owner + e;
    const __m128 qa = _mm_movelh_ps(layout_row(Y, o[0]), layout_row(Y, o[1]));
    const __m128 qb = _mm_movelh_ps(layout_row(Y, o[2]), layout_row(Y, o[3]));
    const __m128 a = _mm_movelh_ps(layout_row(Y, partner[e]), layout_row(Y, partner[e + 1]));
    const __m128 b4 = _mm_movelh_ps(layout_row(Y, partner[e + 2]), layout_row(Y, partner[e + 3]));
    __m256d even, odd;
    four_terms(_mm_sub_ps(qa, a), _mm_sub_ps(qb, b4), shv, cwv, even, odd);
    const __m256i ce = _mm256_sub_epi64(patterns(even), constant), co = _mm256_sub_epi64(patterns(odd), constant);
    __m256i be = _mm256_setzero_si256(), bo = _mm256_setzero_si256();
    if constexpr (Checked) {
      be = _mm256_castpd_si256(out_of_range(even, limit4));
      bo = _mm256_castpd_si256(out_of_range(odd, limit4));
    }
    acc = add_to_owner(acc, carry, starts, o[0], previous, at, _mm256_castsi256_si128(ce),
                       Checked ? _mm256_castsi256_si128(be) : none);
    acc = add_to_owner(acc, carry, starts, o[1], previous, at, _mm256_castsi256_si128(co),
                       Checked ? _mm256_castsi256_si128(bo) : none);
    acc = add_to_owner(acc, carry, starts, o[2], previous, at, _mm256_extracti128_si256(ce, 1),
                       Checked ? _mm256_extracti128_si256(be, 1) : none);
    acc = add_to_owner(acc, carry, starts, o[3], previous, at, _mm256_extracti128_si256(co, 1),
                       Checked ? _mm256_extracti128_si256(bo, 1) : none);
  }
  const __m128d limit2 = _mm_set1_pd(limit);
  for (; e < m; ++e) {
    if (ahead > 0) __builtin_prefetch(Y + 2 * static_cast<std::size_t>(partner[e + ahead]));
    const float* yq = Y + 2 * static_cast<std::size_t>(owner[e]);
    const __m128d t = one_term(yq[0], yq[1], Y + 2 * static_cast<std::size_t>(partner[e]), shift, wc);
    const __m128i counts = _mm_sub_epi64(patterns(t), _mm256_castsi256_si128(constant));
    acc = add_to_owner(acc, carry, starts, owner[e], previous, at, counts,
                       Checked ? _mm_castpd_si128(out_of_range(t, limit2)) : none);
  }
}

}  // namespace

template <bool Fused>
__attribute__((target("avx2"))) void block_2d_avx2(const PassLists& lists, const Sweep& sweep, std::int64_t b,
                                                   std::int64_t first, std::int64_t last, const float* Y,
                                                   const double* shift, const double* wc, const SumScale& scale,
                                                   bool checked, float* G, float* Ynext, float* M, float* V,
                                                   const AdamStep* step) {
  const std::int64_t ahead = lists.ahead;
  const __m256d limit = _mm256_set1_pd(scale.limit);
  // A point's finished sums: its Adam step or its gradient row.
  auto finish = [&](std::int64_t q, __m128i acc) {
    const std::int64_t s[2] = {_mm_cvtsi128_si64(acc), _mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc))};
    const float* yq = Y + 2 * static_cast<std::size_t>(q);
    const std::size_t row = 2 * static_cast<std::size_t>(q);
    for (std::size_t k = 0; k < 2; ++k) {
      const float g = sum_value(s[k], scale);
      if constexpr (Fused) {
        Ynext[row + k] = adam_coordinate(yq[k], M[row + k], V[row + k], g, *step);
      } else {
        G[row + k] = g;
      }
    }
  };
  auto carried = [&](std::int64_t q) {
    return reinterpret_cast<__m128i*>(sweep.carry + 2 * static_cast<std::size_t>(q));
  };
  if (sweep.lists) {
    for (std::int64_t q = first; q < last; ++q) {
      const float* yq = Y + 2 * static_cast<std::size_t>(q);
      __m128i acc = _mm_setzero_si128();
      std::int64_t from[2], to[2], mn_at, fp_at;
      const int stretches = lists.stretches(q, from, to, mn_at, fp_at);
      for (int s = 0; s < stretches; ++s)
        acc = stretch_2d(checked, acc, lists.partner, from[s], to[s], mn_at, fp_at, ahead, Y, yq, shift, wc, limit);
      if (!sweep.banded()) {
        finish(q, acc);  // the one sweep of a pass without bands
      } else {
        _mm_storeu_si128(carried(q), acc);
      }
    }
  }
  if (!sweep.banded()) return;
  // The band's MN entries, then its further ones. A band holds a few entries
  // per point (about four in the loop's use), where one stream for the block
  // pays (band_2d_avx2); from six a point on, each point's own loop does.
  for (int k = 0; k < 2; ++k) {
    if (sweep.band[k] == nullptr) continue;
    const PairPlan::Band& band = *sweep.band[k];
    const int kind = k + 1;
    const std::int64_t begin = band.block_start[static_cast<std::size_t>(b)];
    const std::int64_t m = band.block_start[static_cast<std::size_t>(b) + 1] - begin;
    if (m < 6 * (last - first)) {
      if (checked) {
        band_2d_avx2<true>(band, begin, m, first, last, Y, shift[kind], wc[kind], ahead, scale.limit, sweep.carry);
      } else {
        band_2d_avx2<false>(band, begin, m, first, last, Y, shift[kind], wc[kind], ahead, scale.limit, sweep.carry);
      }
      continue;
    }
    std::int64_t next = begin;
    for (std::int64_t q = first; q < last; ++q) {
      const float* yq = Y + 2 * static_cast<std::size_t>(q);
      const std::int64_t from = next;
      next += band.count(static_cast<std::size_t>(q));
      // All of the stretch is of this band's kind.
      const std::int64_t fp_at = kind == 1 ? next : from;
      _mm_storeu_si128(carried(q), stretch_2d(checked, _mm_loadu_si128(carried(q)), band.partner.data(), from, next,
                                              from, fp_at, ahead, Y, yq, shift, wc, limit));
    }
  }
  if (sweep.last) {
    for (std::int64_t q = first; q < last; ++q) finish(q, _mm_loadu_si128(carried(q)));
  }
}

template __attribute__((target("avx2"))) void block_2d_avx2<false>(const PassLists&, const Sweep&, std::int64_t,
                                                                   std::int64_t, std::int64_t, const float*,
                                                                   const double*, const double*, const SumScale&,
                                                                   bool, float*, float*, float*, float*,
                                                                   const AdamStep*);
template __attribute__((target("avx2"))) void block_2d_avx2<true>(const PassLists&, const Sweep&, std::int64_t,
                                                                  std::int64_t, std::int64_t, const float*,
                                                                  const double*, const double*, const SumScale&,
                                                                  bool, float*, float*, float*, float*,
                                                                  const AdamStep*);

}  // namespace tessel::detail

#endif
