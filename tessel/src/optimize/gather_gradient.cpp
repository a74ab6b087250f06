// The run loop's gradient kernel.
//
// The gradient is gathered point by point: each moving point walks the list
// of pairs it takes part in (built once, in the row order of the pair arrays)
// and sums their terms in double precision, rounding once when the entry is
// stored. Points are independent, so they run in parallel, and a point's sum
// always has the same order, so the bits do not depend on the number of
// threads, nor (in a layout of one band, see plan_bands) on how the points
// are numbered.
//
// Precision of one term: coordinates, differences and their squares are single
// precision; the squared distance d and the coefficient are double. A pair's
// term seen from j is the exact negation of the term seen from i (float
// subtraction is sign-symmetric and d is the same), so each point receives
// exactly the contributions a pair-by-pair pass would add to it.
//
// The loss is not summed here: the loop only needs it for its messages, and
// those take it from the public kernel's rule (exact_loss).
#include <tessel/out_of_memory.hpp>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <tessel/tessel.hpp>

#include "optimize/kernels.hpp"
#include "system/parallel.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TESSEL_GATHER_AVX2 1
#endif

namespace tessel::detail {

namespace {

// Points per parallel work item: large enough to amortise the loop overhead,
// small enough to balance the threads. The blocks are fixed, not per thread,
// and handed to whichever thread is free: points differ in their number of
// pairs, and on a busy machine one thread may lag.
constexpr std::int64_t block_points = PairPlan::block_points;

// The lists as a pass reads them. Moving point q's entries are
// partner[offsets[q] .. offsets[q + 1]), its MN entries starting kind_start[2q]
// and its further ones kind_start[2q + 1] places in; the row of the entry
// `ahead` places further on (at most the plan's fetch margin) is fetched while
// an entry is used. A kind whose weight is zero is left out as a whole.
struct PassLists {
  const std::int64_t* offsets;
  const std::uint32_t* kind_start;
  const std::int32_t* partner;
  std::int64_t ahead;
  bool active[3];

  // The stretches of q's list a pass runs over: neighbouring kinds that take
  // part make one stretch. Returns how many (at most two) and the kind
  // boundaries mn_at and fp_at.
  int stretches(std::int64_t q, std::int64_t (&from)[2], std::int64_t (&to)[2], std::int64_t& mn_at,
                std::int64_t& fp_at) const {
    const std::int64_t begin = offsets[q], end = offsets[q + 1];
    mn_at = begin + kind_start[2 * q];
    fp_at = begin + kind_start[2 * q + 1];
    const std::int64_t bound[4] = {begin, mn_at, fp_at, end};
    int count = 0;
    for (int kind = 0; kind < 3; ++kind) {
      if (!active[kind] || bound[kind] == bound[kind + 1]) continue;
      if (count > 0 && to[count - 1] == bound[kind]) {
        to[count - 1] = bound[kind + 1];
      } else {
        from[count] = bound[kind];
        to[count] = bound[kind + 1];
        ++count;
      }
    }
    return count;
  }

  // The kind of the entry at place e of a list whose MN and further entries
  // start at mn_at and fp_at (the four-wide kernel applies the same rule by
  // compares on its lanes).
  static int kind_at(std::int64_t e, std::int64_t mn_at, std::int64_t fp_at) {
    return static_cast<int>(e >= mn_at) + static_cast<int>(e >= fp_at);
  }
};

// One sweep over the moving points. The first takes the lists; with bands,
// each sweep then takes one band's MN and further entries. The sums wait in
// `carry` between sweeps, and the last sweep writes them out. A point's
// entries are taken in the same order whichever sweep takes them, so its sum
// has one order.
struct Sweep {
  bool lists;                      // the lists' entries (the first sweep)
  const PairPlan::Band* band[2];   // and this band's MN and further entries, or none
  bool last;
  double* carry;

  bool banded() const { return band[0] != nullptr || band[1] != nullptr; }
};

// The entries one sweep takes of one point, as stretches of an entry array
// whose kinds follow from the places mn_at and fp_at (a band's entries are
// all of one kind). `next` walks the bands' entries point by point.
struct PointEntries {
  const std::int32_t* partner[4];
  std::int64_t from[4], to[4], mn_at[4], fp_at[4];
  int count = 0;
};

inline void point_entries(const PassLists& lists, const Sweep& sweep, std::int64_t q, std::int64_t (&next)[2],
                          PointEntries& out) {
  out.count = 0;
  if (sweep.lists) {
    std::int64_t from[2], to[2], mn_at, fp_at;
    const int stretches = lists.stretches(q, from, to, mn_at, fp_at);
    for (int s = 0; s < stretches; ++s) {
      out.partner[out.count] = lists.partner;
      out.from[out.count] = from[s];
      out.to[out.count] = to[s];
      out.mn_at[out.count] = mn_at;
      out.fp_at[out.count] = fp_at;
      ++out.count;
    }
  }
  for (int k = 0; k < 2; ++k) {
    const PairPlan::Band* band = sweep.band[k];
    if (band == nullptr) continue;
    const std::int64_t begin = next[k];
    next[k] += band->count(static_cast<std::size_t>(q));
    if (next[k] > begin) {
      out.partner[out.count] = band->partner.data();
      out.from[out.count] = begin;
      out.to[out.count] = next[k];
      // MN from the first entry on (and further from past the last), or
      // further from the first.
      out.mn_at[out.count] = begin;
      out.fp_at[out.count] = k == 0 ? next[k] : begin;
      ++out.count;
    }
  }
}

#ifdef TESSEL_GATHER_AVX2
// The 2-D kernel with four pairs' terms side by side in 256-bit registers.
// Every lane runs the scalar kernel's operations on the same values in the
// same order (float differences and squares, then double sums, quotient and
// products), and the products are added into the point's sum one pair at a
// time in entry order, so the bits are the scalar kernel's. Only AVX2 is
// enabled here, not FMA: a fused multiply-add would round differently.
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// One pair's term as the scalar kernel forms it, for entries outside a step
// of four: point (qx, qy), partner row yp, the kind's shift and coefficient.
inline __m128d one_term(float qx, float qy, const float* yp, double shift, double wc) {
  const float y0 = qx - yp[0], y1 = qy - yp[1];
  const float s0 = y0 * y0, s1 = y1 * y1;
  double d = 1.0;
  d += s0;
  d += s1;
  const double inv = 1.0 / (shift + d);
  const double c = wc * inv * inv;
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
  const __m256d inv = _mm256_div_pd(one, _mm256_add_pd(shv, d));
  const __m256d c = _mm256_mul_pd(_mm256_mul_pd(cwv, inv), inv);
  const __m256d px = _mm256_mul_pd(c, _mm256_cvtps_pd(dx));
  const __m256d py = _mm256_mul_pd(c, _mm256_cvtps_pd(dy));
  even = _mm256_unpacklo_pd(px, py);
  odd = _mm256_unpackhi_pd(px, py);
}

// Row r of a two-column layout as the low two lanes.
__attribute__((target("avx2"), always_inline)) inline __m128 layout_row(const float* Y, std::int32_t r) {
  return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(Y + 2 * static_cast<std::size_t>(r))));
}

// One stretch of entries into a point's sum, four pairs at a time: entries
// [from, end) of `partner`, whose MN and further entries start at mn_at and
// fp_at.
__attribute__((target("avx2"), always_inline)) inline __m128d stretch_2d_avx2(
    __m128d acc, const std::int32_t* partner, std::int64_t from, std::int64_t end, std::int64_t mn_at,
    std::int64_t fp_at, std::int64_t ahead, const float* Y, float qx, float qy, const double* shift,
    const double* wc) {
  const __m256d sh0 = _mm256_set1_pd(shift[0]), sh1 = _mm256_set1_pd(shift[1]), sh2 = _mm256_set1_pd(shift[2]);
  const __m256d cw0 = _mm256_set1_pd(wc[0]), cw1 = _mm256_set1_pd(wc[1]), cw2 = _mm256_set1_pd(wc[2]);
  const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
  const __m128 qv = _mm_setr_ps(qx, qy, qx, qy);
  // A lane's kind follows from its place in the entries: at or past mn_at
  // is MN, at or past fp_at further.
  const __m256i mn_last = _mm256_set1_epi64x(mn_at - 1), fp_last = _mm256_set1_epi64x(fp_at - 1);
  std::int64_t e = from;
  for (; e + 4 <= end; e += 4) {
    if (ahead > 0) {
      for (std::int64_t t = e; t < e + 4; ++t)
        __builtin_prefetch(Y + 2 * static_cast<std::size_t>(partner[t + ahead]));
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
    acc = _mm_add_pd(acc, _mm256_castpd256_pd128(even));
    acc = _mm_add_pd(acc, _mm256_castpd256_pd128(odd));
    acc = _mm_add_pd(acc, _mm256_extractf128_pd(even, 1));
    acc = _mm_add_pd(acc, _mm256_extractf128_pd(odd, 1));
  }
  for (; e < end; ++e) {
    if (ahead > 0) __builtin_prefetch(Y + 2 * static_cast<std::size_t>(partner[e + ahead]));
    const int kind = PassLists::kind_at(e, mn_at, fp_at);
    acc = _mm_add_pd(acc, one_term(qx, qy, Y + 2 * static_cast<std::size_t>(partner[e]), shift[kind], wc[kind]));
  }
  return acc;
}

// A term into its owner q's sum: for q's first entry of the stream (the
// `at`-th point that has entries), to the sum q carried in, kept aside in
// `starts`; to the running sum acc otherwise. Chosen without a branch (which
// entry starts a point is a coin toss to the processor), and the carried sums
// are read from their copy, not from where the running sums are stored, so
// that no addition waits for a store to come back. The new sum is stored for
// q and returned.
__attribute__((target("avx2"), always_inline)) inline __m128d add_to_owner(__m128d acc, double* carry,
                                                                          const double* starts, std::int32_t q,
                                                                          std::int32_t& previous, std::int64_t& at,
                                                                          __m128d term) {
  const bool fresh = q != previous;
  at += fresh ? 1 : 0;
  const __m128d mask = _mm_castsi128_pd(_mm_set1_epi64x(-static_cast<long long>(fresh)));
  acc = _mm_add_pd(_mm_blendv_pd(acc, _mm_loadu_pd(starts + 2 * at), mask), term);
  _mm_storeu_pd(carry + 2 * static_cast<std::size_t>(q), acc);
  previous = q;
  return acc;
}

// One band's entries of a block of points [first, last), its m entries from
// `begin`, into their carried sums. A band holds a few entries per point
// (about four in the loop's use), too few for a loop per point to pay: a
// point's own loop, its ends and its sums' loads and stores cost more than its
// terms. So the block's entries are taken as one stream, four at a time
// whoever owns them, each lane with its owner's row, and every term is added
// to its owner's sum in entry order: the first of a point's entries to the sum
// it carried in, each later one to the sum so far, which is stored back after
// every entry (the last store stays). A point's terms and their order are
// those of its own loop, so the bits are too.
__attribute__((target("avx2"))) void band_2d_avx2(const PairPlan::Band& band, std::int64_t begin, std::int64_t m,
                                                  std::int64_t first, std::int64_t last, const float* Y, double shift,
                                                  double wc, std::int64_t ahead, double* carry) {
  if (m == 0) return;
  // The owner of every entry, written eight at a time per point (one store;
  // the next point's overwrite the surplus), so the room has eight to spare;
  // and the carried sums of the points that have entries, in point order.
  thread_local std::vector<std::int32_t> owners;
  thread_local std::vector<double> carried;
  if (owners.size() < static_cast<std::size_t>(m) + 8) owners.resize(static_cast<std::size_t>(m) + 8);
  if (carried.size() < 2 * static_cast<std::size_t>(last - first + 1)) carried.resize(2 * static_cast<std::size_t>(last - first + 1));
  std::int32_t* owner = owners.data();
  double* starts = carried.data();
  std::int64_t k = 0, points = 0;
  for (std::int64_t q = first; q < last; ++q) {
    const std::uint32_t c = band.count(static_cast<std::size_t>(q));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(owner + k), _mm256_set1_epi32(static_cast<std::int32_t>(q)));
    for (std::uint32_t j = 8; j < c; ++j) owner[k + j] = static_cast<std::int32_t>(q);
    k += c;
    _mm_storeu_pd(starts + 2 * points, _mm_loadu_pd(carry + 2 * q));
    points += c != 0 ? 1 : 0;
  }
  const std::int32_t* partner = band.partner.data() + begin;
  __m128d acc = _mm_setzero_pd();
  std::int32_t previous = -1;
  std::int64_t at = -1;
  const __m256d shv = _mm256_set1_pd(shift), cwv = _mm256_set1_pd(wc);
  std::int64_t e = 0;
  for (; e + 4 <= m; e += 4) {
    if (ahead > 0) {
      for (std::int64_t t = e; t < e + 4; ++t)
        __builtin_prefetch(Y + 2 * static_cast<std::size_t>(partner[t + ahead]));
    }
    const std::int32_t* o = owner + e;
    const __m128 qa = _mm_movelh_ps(layout_row(Y, o[0]), layout_row(Y, o[1]));
    const __m128 qb = _mm_movelh_ps(layout_row(Y, o[2]), layout_row(Y, o[3]));
    const __m128 a = _mm_movelh_ps(layout_row(Y, partner[e]), layout_row(Y, partner[e + 1]));
    const __m128 b4 = _mm_movelh_ps(layout_row(Y, partner[e + 2]), layout_row(Y, partner[e + 3]));
    __m256d even, odd;
    four_terms(_mm_sub_ps(qa, a), _mm_sub_ps(qb, b4), shv, cwv, even, odd);
    acc = add_to_owner(acc, carry, starts, o[0], previous, at, _mm256_castpd256_pd128(even));
    acc = add_to_owner(acc, carry, starts, o[1], previous, at, _mm256_castpd256_pd128(odd));
    acc = add_to_owner(acc, carry, starts, o[2], previous, at, _mm256_extractf128_pd(even, 1));
    acc = add_to_owner(acc, carry, starts, o[3], previous, at, _mm256_extractf128_pd(odd, 1));
  }
  for (; e < m; ++e) {
    if (ahead > 0) __builtin_prefetch(Y + 2 * static_cast<std::size_t>(partner[e + ahead]));
    const float* yq = Y + 2 * static_cast<std::size_t>(owner[e]);
    acc = add_to_owner(acc, carry, starts, owner[e], previous, at,
                       one_term(yq[0], yq[1], Y + 2 * static_cast<std::size_t>(partner[e]), shift, wc));
  }
}

template <bool Fused>
__attribute__((target("avx2"))) void block_2d_avx2(const PassLists& lists, const Sweep& sweep, std::int64_t b,
                                                   std::int64_t first, std::int64_t last, const float* Y,
                                                   const double* shift, const double* wc, float* G, float* Ynext,
                                                   float* M, float* V, const AdamStep* step) {
  const std::int64_t ahead = lists.ahead;
  // A point's finished sum: its Adam step or its gradient row.
  auto finish = [&](std::int64_t q, __m128d acc) {
    const double g[2] = {_mm_cvtsd_f64(acc), _mm_cvtsd_f64(_mm_unpackhi_pd(acc, acc))};
    const float* yq = Y + 2 * static_cast<std::size_t>(q);
    const std::size_t row = 2 * static_cast<std::size_t>(q);
    for (std::size_t k = 0; k < 2; ++k) {
      if constexpr (Fused) {
        Ynext[row + k] = adam_coordinate(yq[k], M[row + k], V[row + k], static_cast<float>(g[k]), *step);
      } else {
        G[row + k] = static_cast<float>(g[k]);
      }
    }
  };
  if (sweep.lists) {
    for (std::int64_t q = first; q < last; ++q) {
      const float* yq = Y + 2 * static_cast<std::size_t>(q);
      __m128d acc = _mm_setzero_pd();
      std::int64_t from[2], to[2], mn_at, fp_at;
      const int stretches = lists.stretches(q, from, to, mn_at, fp_at);
      for (int s = 0; s < stretches; ++s)
        acc = stretch_2d_avx2(acc, lists.partner, from[s], to[s], mn_at, fp_at, ahead, Y, yq[0], yq[1], shift, wc);
      if (!sweep.banded()) {
        finish(q, acc);  // the one sweep of a pass without bands
      } else {
        _mm_storeu_pd(sweep.carry + 2 * q, acc);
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
      band_2d_avx2(band, begin, m, first, last, Y, shift[kind], wc[kind], ahead, sweep.carry);
      continue;
    }
    std::int64_t next = begin;
    for (std::int64_t q = first; q < last; ++q) {
      const float* yq = Y + 2 * static_cast<std::size_t>(q);
      const std::int64_t from = next;
      next += band.count(static_cast<std::size_t>(q));
      // All of the stretch is of this band's kind.
      const std::int64_t fp_at = kind == 1 ? next : from;
      _mm_storeu_pd(sweep.carry + 2 * q, stretch_2d_avx2(_mm_loadu_pd(sweep.carry + 2 * q), band.partner.data(), from,
                                                         next, from, fp_at, ahead, Y, yq[0], yq[1], shift, wc));
    }
  }
  if (sweep.last) {
    for (std::int64_t q = first; q < last; ++q) finish(q, _mm_loadu_pd(sweep.carry + 2 * q));
  }
}
#endif

// D > 0 fixes the layout width at compile time (the 2-D fast path); D == 0
// reads it from `dims`. Both run the same operations in the same order, so they
// give the same bits. With Fused the gradient row goes straight into the Adam
// step instead of G.
template <int D, bool Fused>
void pass(const PairPlan& plan, const float* Y, std::size_t dims_rt, PairWeights w, float* G, float* Ynext,
          float* M, float* V, const AdamStep* step, GatherSettings settings, double* carry) {
  const std::size_t dims = D > 0 ? static_cast<std::size_t>(D) : dims_rt;
  const std::int64_t n = static_cast<std::int64_t>(plan.moving);
  const std::int64_t blocks = (n + block_points - 1) / block_points;
  // Per kind: the constant added to d and the coefficient's numerator, signed
  // so that further pairs repel.
  const double shift[3] = {10.0, 10000.0, 1.0};
  const double wc[3] = {static_cast<double>(w.w_neighbors) * 20.0, static_cast<double>(w.w_MN) * 20000.0,
                        -(static_cast<double>(w.w_FP) * 2.0)};
  // A kind of weight zero is left out, its entries and their fetches alike
  // (the MN pairs through the last phase of the schedule: a seventh of the
  // entries, all of them rows from anywhere in the layout). Its terms are
  // exact zeros, and adding a zero to a sum that starts at +0 leaves its bits
  // as they are; only a partner row gone infinite would have made a
  // difference (zero times infinity).
  if (plan.kinds != 3) throw std::logic_error("The pair plan's lists are not complete");
  const std::int64_t ahead = std::clamp<std::int64_t>(settings.prefetch, 0, PairPlan::fetch_margin);
  const PassLists lists{plan.offsets.data(), plan.kind_start.data(), plan.partner.data(), ahead,
                        {wc[0] != 0.0, wc[1] != 0.0, wc[2] != 0.0}};

#ifdef TESSEL_GATHER_AVX2
  const bool wide = D == 2 && settings.simd && have_avx2();
#else
  const bool wide = false;
#endif

  // The lists in the first sweep, then each band's MN and further entries in
  // a sweep of its own (a kind of weight zero left out).
  const bool mn_banded = lists.active[1] && !plan.mn_bands.empty();
  const bool fp_banded = lists.active[2] && !plan.bands.empty();
  const std::size_t bands = mn_banded || fp_banded ? plan.bands.size() : 0;
  std::vector<double, LargeBlockAllocator<double>> own_carry;
  if (bands > 0 && carry == nullptr) {
    own_carry.resize(plan.moving * dims);
    carry = own_carry.data();
  }
  const std::size_t sweeps = std::max<std::size_t>(bands, 1);
  for (std::size_t k = 0; k < sweeps; ++k) {
    const Sweep sweep{k == 0,
                      {mn_banded ? &plan.mn_bands[k] : nullptr, fp_banded ? &plan.bands[k] : nullptr},
                      k + 1 == sweeps,
                      carry};
    parallel_for_chunked(blocks, [&](std::int64_t b) {
      const std::int64_t first = b * block_points, last = std::min(n, first + block_points);
#ifdef TESSEL_GATHER_AVX2
      if (wide) {
        block_2d_avx2<Fused>(lists, sweep, b, first, last, Y, shift, wc, G, Ynext, M, V, step);
        return;
      }
#endif
      constexpr std::size_t fixed = D > 0 ? static_cast<std::size_t>(D) : 1;
      std::vector<double> acc_heap(D > 0 ? 0 : dims);
      std::vector<float> y_heap(D > 0 ? 0 : dims);
      double acc_fixed[fixed];
      float y_fixed[fixed];
      double* acc = D > 0 ? acc_fixed : acc_heap.data();
      float* y = D > 0 ? y_fixed : y_heap.data();
      std::int64_t next[2];
      for (int kind = 0; kind < 2; ++kind)
        next[kind] = sweep.band[kind] != nullptr ? sweep.band[kind]->block_start[static_cast<std::size_t>(b)] : 0;
      PointEntries at;
      for (std::int64_t q = first; q < last; ++q) {
        const float* yq = Y + static_cast<std::size_t>(q) * dims;
        // Only sweeps with bands have carried sums (and `carry`).
        double* carried = sweep.lists && sweep.last ? nullptr : sweep.carry + static_cast<std::size_t>(q) * dims;
        for (std::size_t k = 0; k < dims; ++k) acc[k] = sweep.lists ? 0.0 : carried[k];
        point_entries(lists, sweep, q, next, at);
        for (int s = 0; s < at.count; ++s) {
          const std::int32_t* partner = at.partner[s];
          for (std::int64_t e = at.from[s]; e < at.to[s]; ++e) {
            if (ahead > 0) __builtin_prefetch(Y + static_cast<std::size_t>(partner[e + ahead]) * dims);
            const int kind = PassLists::kind_at(e, at.mn_at[s], at.fp_at[s]);
            const double sh = shift[kind], cw = wc[kind];
            const float* yp = Y + static_cast<std::size_t>(partner[e]) * dims;
            double d = 1.0;
            for (std::size_t k = 0; k < dims; ++k) {
              y[k] = yq[k] - yp[k];
              const float sq = y[k] * y[k];
              d += sq;
            }
            const double inv = 1.0 / (sh + d);
            const double c = cw * inv * inv;
            for (std::size_t k = 0; k < dims; ++k) acc[k] += c * static_cast<double>(y[k]);
          }
        }
        if (!sweep.last) {
          for (std::size_t k = 0; k < dims; ++k) carried[k] = acc[k];
          continue;
        }
        const std::size_t row = static_cast<std::size_t>(q) * dims;
        if constexpr (Fused) {
          for (std::size_t k = 0; k < dims; ++k) {
            Ynext[row + k] = adam_coordinate(yq[k], M[row + k], V[row + k], static_cast<float>(acc[k]), *step);
          }
        } else {
          for (std::size_t k = 0; k < dims; ++k) G[row + k] = static_cast<float>(acc[k]);
        }
      }
    }, /*chunk=*/1, /*grain=*/2);
  }
}

// Hilbert index of (x, y) on a side of 2^16 cells.
std::uint64_t hilbert_index(std::uint32_t x, std::uint32_t y) {
  constexpr std::uint32_t side = 1u << 16;
  std::uint64_t d = 0;
  for (std::uint32_t s = side / 2; s > 0; s /= 2) {
    const std::uint32_t rx = (x & s) ? 1 : 0, ry = (y & s) ? 1 : 0;
    d += static_cast<std::uint64_t>(s) * s * ((3 * rx) ^ ry);
    if (ry == 0) {
      if (rx == 1) {
        x = side - 1 - x;
        y = side - 1 - y;
      }
      std::swap(x, y);
    }
  }
  return d;
}

}  // namespace

PairPlan plan_points(std::size_t n, std::vector<std::int32_t> order, std::size_t fixed_rows) {
  if (fixed_rows > n) {
    throw std::invalid_argument("The pair plan: " + std::to_string(fixed_rows) + " fixed rows of only " +
                                std::to_string(n) + " points");
  }
  PairPlan plan;
  plan.n = n;
  plan.moving = n - fixed_rows;
  if (fixed_rows > 0) {
    if (order.empty()) {
      order.resize(n);
      std::iota(order.begin(), order.end(), 0);
    }
    // Moving points first, so the passes run over the plan rows [0, moving).
    std::stable_partition(order.begin(), order.end(),
                          [&](std::int32_t i) { return static_cast<std::size_t>(i) >= fixed_rows; });
  }
  plan.order = std::move(order);
  if (!plan.order.empty()) {
    plan.rank.assign(n, 0);
    for (std::size_t q = 0; q < n; ++q) plan.rank[static_cast<std::size_t>(plan.order[q])] = static_cast<std::int32_t>(q);
  }
  plan.offsets.assign(plan.moving + 1, 0);
  plan.kind_start.assign(2 * plan.moving, 0);
  return plan;
}

PartnerEntries::PartnerEntries(PartnerEntries&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PartnerEntries& PartnerEntries::operator=(PartnerEntries&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

PartnerEntries::~PartnerEntries() { std::free(data_); }

void PartnerEntries::reserve(std::size_t capacity) {
  if (data_ != nullptr || capacity == 0) return;
  if (capacity > std::numeric_limits<std::size_t>::max() / sizeof(std::int32_t)) throw std::bad_alloc();
  data_ = static_cast<std::int32_t*>(allocate_large(capacity * sizeof(std::int32_t)));
  capacity_ = capacity;
}

void PartnerEntries::resize(std::size_t size) {
  if (size == size_) return;
  if (size <= capacity_) {
    size_ = size;
    return;
  }
  if (size > std::numeric_limits<std::size_t>::max() / sizeof(std::int32_t)) throw std::bad_alloc();
  // Past the reserved room, or without one: realloc, which may move the block.
  // Growth here is never advised (a block on huge pages, moved, can be copied
  // whole); the loop's set-up reserves room enough never to come here.
  void* grown = std::realloc(data_, size * sizeof(std::int32_t));
  if (grown == nullptr) throw out_of_memory(size * sizeof(std::int32_t));
  data_ = static_cast<std::int32_t*>(grown);
  size_ = capacity_ = size;
}

namespace {

// Placing a kind's entries reads, for each pair, its points' plan numbers and
// their counters, and writes their entries, all at random (most partners are
// nowhere near in the plan's numbering). Asked for ahead in steps, since each
// place is known only once the step before has come: the plan numbers of the
// pair 2 * plan_fetch_rows rows on, the counters of the one plan_fetch_rows
// on and, while the entries are placed (the counters are then the cursors),
// the entries' slots of the one plan_fetch_rows / 2 on.
constexpr std::size_t plan_fetch_rows = 16;

inline void fetch_ahead(const PairPlan& plan, const std::int32_t* p, std::size_t r, std::size_t last,
                        const std::int64_t* counter, const std::int32_t* partner) {
  if (r + 2 * plan_fetch_rows < last && !plan.rank.empty()) {
    __builtin_prefetch(plan.rank.data() + p[2 * (r + 2 * plan_fetch_rows)]);
    __builtin_prefetch(plan.rank.data() + p[2 * (r + 2 * plan_fetch_rows) + 1]);
  }
  if (r + plan_fetch_rows < last) {
    const std::size_t i = plan.plan_index(static_cast<std::size_t>(p[2 * (r + plan_fetch_rows)]));
    const std::size_t j = plan.plan_index(static_cast<std::size_t>(p[2 * (r + plan_fetch_rows) + 1]));
    if (i < plan.moving) __builtin_prefetch(counter + i);
    if (j < plan.moving) __builtin_prefetch(counter + j);
  }
  if (partner != nullptr && r + plan_fetch_rows / 2 < last) {
    const std::size_t i = plan.plan_index(static_cast<std::size_t>(p[2 * (r + plan_fetch_rows / 2)]));
    const std::size_t j = plan.plan_index(static_cast<std::size_t>(p[2 * (r + plan_fetch_rows / 2) + 1]));
    if (i < plan.moving) __builtin_prefetch(partner + counter[i], 1);
    if (j < plan.moving) __builtin_prefetch(partner + counter[j], 1);
  }
}

}  // namespace

void plan_lists(PairPlan& plan, std::size_t kind, const PairArray& pairs) {
  if (kind != plan.kinds || kind > 2) {
    throw std::logic_error("The pair plan takes its lists kind by kind: neighbour, MN, further");
  }
  const std::size_t moving = plan.moving;
  const std::int32_t* p = pairs.data();
  const std::size_t m = pairs.rows();
  // The pair rows are taken in runs of consecutive rows, one per thread; in
  // every list a run's entries go after those of the runs before it, so each
  // list holds its pairs in row order however the rows were split. Nearly
  // every entry is placed at random (most partners are nowhere near in the
  // plan's numbering), so the runs share the waits on memory. Each run keeps
  // its own count and cursor for every point (8 bytes a point), hence at most
  // four runs.
  constexpr std::size_t most_runs = 4, fewest_rows = 1 << 14;
  const std::size_t runs =
      std::clamp<std::size_t>(std::min<std::size_t>(static_cast<std::size_t>(num_threads()), m / fewest_rows), 1, most_runs);
  auto rows_of = [&](std::size_t c) { return std::pair<std::size_t, std::size_t>(c * m / runs, (c + 1) * m / runs); };
  // Count each run's entries of every point; the counts become the runs'
  // placing cursors below.
  std::vector<std::vector<std::int64_t, LargeBlockAllocator<std::int64_t>>> cursor(runs);
  parallel_for(static_cast<std::int64_t>(runs), [&](std::int64_t c) {
    auto& counts = cursor[static_cast<std::size_t>(c)];
    counts.assign(moving, 0);
    const auto [first, last] = rows_of(static_cast<std::size_t>(c));
    for (std::size_t r = first; r < last; ++r) {
      fetch_ahead(plan, p, r, last, counts.data(), nullptr);
      const std::size_t i = plan.plan_index(static_cast<std::size_t>(p[2 * r]));
      const std::size_t j = plan.plan_index(static_cast<std::size_t>(p[2 * r + 1]));
      if (i < moving) ++counts[i];
      if (j < moving) ++counts[j];
    }
  });
  auto total = [&](std::size_t q) {
    std::int64_t t = 0;
    for (const auto& counts : cursor) t += counts[q];
    return t;
  };
  std::int64_t added = 0;
  for (std::size_t q = 0; q < moving; ++q) added += total(q);
  // Make room at the end of every list, moving the lists from the last point
  // back (each moves towards the end of the entries, so a list not yet moved
  // is never overwritten), and note where the new kind starts in each.
  std::int64_t* offsets = plan.offsets.data();
  const std::int64_t held = offsets[moving];
  const std::size_t margin = kind == 2 ? PairPlan::fetch_margin : 0;
  plan.partner.resize(static_cast<std::size_t>(held + added) + margin);
  std::int32_t* partner = plan.partner.data();
  constexpr std::int64_t widest = std::numeric_limits<std::uint32_t>::max();
  std::int64_t end = held;
  std::int64_t before = added;
  offsets[moving] = held + added;
  for (std::size_t q = moving; q-- > 0;) {
    const std::int64_t count = total(q);
    before -= count;
    const std::int64_t begin = offsets[q], length = end - begin;
    if (length + count > widest) throw std::length_error("The pair plan: a point in more than 2^32 - 1 pairs");
    if (kind > 0) plan.kind_start[2 * q + kind - 1] = static_cast<std::uint32_t>(length);
    // Kinds not placed yet start at the list's end.
    for (std::size_t later = kind; later < 2; ++later)
      plan.kind_start[2 * q + later] = static_cast<std::uint32_t>(length + count);
    if (before > 0 && length > 0) {
      std::memmove(partner + begin + before, partner + begin, static_cast<std::size_t>(length) * sizeof(std::int32_t));
    }
    offsets[q] = begin + before;
    end = begin;
    // Where each run's first entry of this kind for q goes.
    std::int64_t at = offsets[q] + length;
    for (auto& counts : cursor) at += std::exchange(counts[q], at);
  }
  std::fill_n(partner + held + added, margin, 0);
  // Place the entries in the pairs' row order, each run at its own cursors.
  parallel_for(static_cast<std::int64_t>(runs), [&](std::int64_t c) {
    std::int64_t* at = cursor[static_cast<std::size_t>(c)].data();
    const auto [first, last] = rows_of(static_cast<std::size_t>(c));
    for (std::size_t r = first; r < last; ++r) {
      fetch_ahead(plan, p, r, last, at, partner);
      const std::size_t i = plan.plan_index(static_cast<std::size_t>(p[2 * r]));
      const std::size_t j = plan.plan_index(static_cast<std::size_t>(p[2 * r + 1]));
      if (i < moving) partner[at[i]++] = static_cast<std::int32_t>(j);
      if (j < moving) partner[at[j]++] = static_cast<std::int32_t>(i);
    }
  });
  plan.kinds = kind + 1;
}

std::uint32_t PairPlan::Band::large_count(std::size_t q) const {
  const auto it = std::lower_bound(large.begin(), large.end(), static_cast<std::int32_t>(q),
                                   [](const std::pair<std::int32_t, std::uint32_t>& e, std::int32_t p) { return e.first < p; });
  return it->second;
}

void PartnerEntries::shrink_to_fit() {
  if (data_ == nullptr || size_ == capacity_) return;
  // glibc shrinks a block where it is (a mapped one gives its pages back to
  // the system); where realloc fails, the room simply stays.
  void* kept = std::realloc(data_, std::max<std::size_t>(size_, 1) * sizeof(std::int32_t));
  if (kept == nullptr) return;
  data_ = static_cast<std::int32_t*>(kept);
  capacity_ = size_;
}

std::size_t automatic_band_rows(std::size_t n, std::size_t dims) {
  constexpr std::size_t most_bands = 16;
  const std::size_t rows = (std::size_t{8} << 20) / (sizeof(float) * std::max<std::size_t>(dims, 1));
  return std::max(std::bit_floor(std::max<std::size_t>(rows, 1)), (n + most_bands - 1) / most_bands);
}

namespace {

// Moves one kind's entries (MN 1 or further 2), the last of every list, into
// bands of band_rows plan rows, and closes the lists up over them.
std::vector<PairPlan::Band> band_kind(PairPlan& plan, std::size_t kind, std::size_t band_rows) {
  const std::size_t n = plan.n, moving = plan.moving;
  const std::size_t count = (n + band_rows - 1) / band_rows;
  const std::int64_t blocks = (static_cast<std::int64_t>(moving) + block_points - 1) / block_points;
  std::int64_t* offsets = plan.offsets.data();
  std::uint32_t* kind_start = plan.kind_start.data();
  const std::int32_t* entries = plan.partner.data();
  // The band of a partner: a shift for the automatic bands, a division
  // otherwise.
  const bool power_of_two = std::has_single_bit(band_rows);
  const int shift = std::countr_zero(band_rows);
  auto band_of = [&](std::int32_t p) {
    const auto row = static_cast<std::size_t>(p);
    return power_of_two ? row >> shift : row / band_rows;
  };
  // The kind's place in q's list: from where it starts to the list's end.
  auto start_of = [&](std::size_t q) { return static_cast<std::int64_t>(kind_start[2 * q + kind - 1]); };
  auto entries_of = [&](std::size_t q) {
    return std::pair<std::int64_t, std::int64_t>(offsets[q] + start_of(q), offsets[q + 1]);
  };
  auto block_points_of = [&](std::int64_t b) {
    const auto first = static_cast<std::size_t>(b * block_points);
    return std::pair<std::size_t, std::size_t>(first, std::min(moving, first + static_cast<std::size_t>(block_points)));
  };
  std::vector<PairPlan::Band> bands(count);
  for (PairPlan::Band& band : bands) {
    band.counts.resize(moving);
    band.block_start.assign(static_cast<std::size_t>(blocks) + 1, 0);
  }
  // Each point's entries counted band by band, in one read of the entries;
  // a block's totals go to block_start[b + 1] of each band.
  parallel_for(blocks, [&](std::int64_t b) {
    const auto [first, last] = block_points_of(b);
    std::vector<std::uint32_t> c(count);
    std::vector<std::int64_t> total(count, 0);
    for (std::size_t q = first; q < last; ++q) {
      const auto [from, to] = entries_of(q);
      std::fill(c.begin(), c.end(), 0u);
      for (std::int64_t e = from; e < to; ++e) ++c[band_of(entries[e])];
      for (std::size_t k = 0; k < count; ++k) {
        bands[k].counts[q] = static_cast<std::uint8_t>(std::min<std::uint32_t>(c[k], 255));
        total[k] += c[k];
      }
    }
    for (std::size_t k = 0; k < count; ++k) bands[k].block_start[static_cast<std::size_t>(b) + 1] = total[k];
  });
  for (std::size_t k = 0; k < count; ++k) {
    PairPlan::Band& band = bands[k];
    for (std::size_t q = 0; q < moving; ++q) {
      if (band.counts[q] < 255) continue;
      const auto [from, to] = entries_of(q);
      std::uint32_t c = 0;
      for (std::int64_t e = from; e < to; ++e) c += band_of(entries[e]) == k;
      band.large.emplace_back(static_cast<std::int32_t>(q), c);
    }
    for (std::size_t b = 1; b < band.block_start.size(); ++b) band.block_start[b] += band.block_start[b - 1];
    const auto total = static_cast<std::size_t>(band.block_start.back());
    band.partner.reserve(total + PairPlan::fetch_margin);
    band.partner.resize(total + PairPlan::fetch_margin);
    std::fill_n(band.partner.data() + total, PairPlan::fetch_margin, 0);
  }
  // The entries placed, again in one read, each band's in the lists' order.
  parallel_for(blocks, [&](std::int64_t b) {
    const auto [first, last] = block_points_of(b);
    std::vector<std::int32_t*> out(count);
    for (std::size_t k = 0; k < count; ++k)
      out[k] = bands[k].partner.data() + bands[k].block_start[static_cast<std::size_t>(b)];
    for (std::size_t q = first; q < last; ++q) {
      const auto [from, to] = entries_of(q);
      for (std::int64_t e = from; e < to; ++e) *out[band_of(entries[e])]++ = entries[e];
    }
  });
  // The kind's entries now live in the bands: close the lists up over them
  // (each list moves towards the start, so none is overwritten before it has
  // moved) and give back the room. Kinds after this one start at the end.
  std::int32_t* partner = plan.partner.data();
  std::int64_t kept = 0;
  for (std::size_t q = 0; q < moving; ++q) {
    const std::int64_t begin = offsets[q], length = start_of(q);
    if (kept != begin && length > 0) {
      std::memmove(partner + kept, partner + begin, static_cast<std::size_t>(length) * sizeof(std::int32_t));
    }
    offsets[q] = kept;
    kept += length;
    for (std::size_t later = kind; later < 2; ++later) kind_start[2 * q + later] = static_cast<std::uint32_t>(length);
  }
  offsets[moving] = kept;
  plan.partner.resize(static_cast<std::size_t>(kept) + PairPlan::fetch_margin);
  std::fill_n(plan.partner.data() + kept, PairPlan::fetch_margin, 0);
  plan.partner.shrink_to_fit();
  return bands;
}

}  // namespace

void plan_bands(PairPlan& plan, std::size_t band_rows) {
  if (plan.kinds != 3) throw std::logic_error("The pair plan takes its bands once every kind is placed");
  if (!plan.bands.empty()) throw std::logic_error("The pair plan's bands are already made");
  if (band_rows == 0 || band_rows >= plan.n || plan.moving == 0) return;
  // The further entries first: they end every list, and once they have gone
  // the MN entries do. Each kind's entries are held twice only while they
  // move.
  plan.bands = band_kind(plan, 2, band_rows);
  plan.mn_bands = band_kind(plan, 1, band_rows);
}

PairPlan make_pair_plan(std::size_t n, const PairArray& nb, const PairArray& mn, const PairArray& fp,
                        std::vector<std::int32_t> order, std::size_t fixed_rows, std::size_t band_rows) {
  PairPlan plan = plan_points(n, std::move(order), fixed_rows);
  plan_lists(plan, 0, nb);
  plan_lists(plan, 1, mn);
  plan_lists(plan, 2, fp);
  plan_bands(plan, band_rows);
  return plan;
}

std::vector<std::int32_t> locality_order(const FloatMatrix& Y) {
  const std::size_t n = Y.rows(), dims = Y.cols();
  std::vector<std::int32_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  if (n < 2 || dims == 0) return order;
  const std::size_t axes = std::min<std::size_t>(dims, 2);
  double lo[2] = {0, 0}, hi[2] = {0, 0};
  for (std::size_t a = 0; a < axes; ++a) {
    lo[a] = std::numeric_limits<double>::infinity();
    hi[a] = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
      const double v = Y(i, a);
      if (std::isfinite(v)) {
        lo[a] = std::min(lo[a], v);
        hi[a] = std::max(hi[a], v);
      }
    }
  }
  auto cell = [&](std::size_t i, std::size_t a) -> std::uint32_t {
    const double v = Y(i, a);
    if (!(hi[a] > lo[a])) return 0;
    const double t = std::clamp((v - lo[a]) / (hi[a] - lo[a]), 0.0, 1.0);
    return static_cast<std::uint32_t>(t * 65535.0);
  };
  // Each finite row's curve position above its row number in one 64-bit key
  // (a position takes 32 bits), so that a plain sort orders by position and
  // then row, as a stable sort of the positions would, without looking the
  // positions up while it sorts.
  constexpr std::uint64_t not_finite = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> key(n);
  parallel_for(static_cast<std::int64_t>(n), [&](std::int64_t r) {
    const auto i = static_cast<std::size_t>(r);
    bool finite = true;
    for (std::size_t a = 0; a < axes; ++a) finite = finite && std::isfinite(Y(i, a));
    const std::uint64_t position = !finite ? 0 : axes == 1 ? cell(i, 0) : hilbert_index(cell(i, 0), cell(i, 1));
    key[i] = finite ? position << 32 | i : not_finite;
  }, /*grain=*/1 << 16);
  std::sort(key.begin(), key.end());
  std::size_t q = 0;
  for (; q < n && key[q] != not_finite; ++q) order[q] = static_cast<std::int32_t>(key[q] & 0xffffffffu);
  // Rows with a non-finite coordinate after every finite row, in row order.
  for (std::size_t i = 0; i < n && q < n; ++i) {
    bool finite = true;
    for (std::size_t a = 0; a < axes; ++a) finite = finite && std::isfinite(Y(i, a));
    if (!finite) order[q++] = static_cast<std::int32_t>(i);
  }
  return order;
}

void gradient_pass(const PairPlan& plan, const float* Yp, std::size_t dims, PairWeights w, float* G,
                   GatherSettings settings, double* carry) {
  if (dims == 2 && settings.two_d) {
    pass<2, false>(plan, Yp, dims, w, G, nullptr, nullptr, nullptr, nullptr, settings, carry);
  } else {
    pass<0, false>(plan, Yp, dims, w, G, nullptr, nullptr, nullptr, nullptr, settings, carry);
  }
}

void gradient_adam_pass(const PairPlan& plan, const float* Yp, float* Ynext, float* m, float* v, std::size_t dims,
                        PairWeights w, const AdamStep& step, GatherSettings settings, double* carry) {
  if (dims == 2 && settings.two_d) {
    pass<2, true>(plan, Yp, dims, w, nullptr, Ynext, m, v, &step, settings, carry);
  } else {
    pass<0, true>(plan, Yp, dims, w, nullptr, Ynext, m, v, &step, settings, carry);
  }
}

FloatMatrix gather_gradient(const FloatMatrix& Y, const PairArray& nb, const PairArray& mn, const PairArray& fp,
                            PairWeights w, GatherSettings settings, std::size_t band_rows) {
  const PairPlan plan = make_pair_plan(Y.rows(), nb, mn, fp, {}, 0, band_rows);
  FloatMatrix grad(Y.rows(), Y.cols());
  gradient_pass(plan, Y.data(), Y.cols(), w, grad.data(), settings);
  return grad;
}

}  // namespace tessel::detail
