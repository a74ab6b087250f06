// The run loop's gradient kernel.
//
// The gradient is gathered point by point: each moving point walks the list
// of pairs it takes part in (built once, in the row order of the pair arrays)
// and sums their terms exactly, as integers of a fixed unit (exact_sum.hpp),
// rounding once when the entry is stored. Points are independent, so they run
// in parallel, and a point's sum does not depend on the order of its terms,
// so the bits depend neither on the number of threads nor on how the points
// are numbered and their entries banded.
//
// Precision of one term: coordinates, differences and their squares are single
// precision; the squared distance d and the coefficient are double. A pair's
// term seen from j is the exact negation of the term seen from i (float
// subtraction is sign-symmetric and d is the same), so each point receives
// exactly the contributions a pair-by-pair pass would add to it.
//
// The loss is not summed here: the loop only needs it for its messages, and
#include "optimize/gather_pass.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "optimize/exact_sum.hpp"
#include "optimize/gather_avx2.hpp"
#include "optimize/gather_lists.hpp"
#include "optimize/pair_bands.hpp"
#include "system/huge_pages.hpp"
#include "system/parallel.hpp"

namespace tessel::detail {

namespace {

// Whether every coordinate is finite and below 2^126 in size, so that no
// difference of two overflows and no term can leave the sums' range.
bool layout_in_range(const float* Y, std::size_t count) {
  constexpr float most = 0x1p126f;
  const std::int64_t chunks = static_cast<std::int64_t>((count + 65535) / 65536);
  std::vector<char> ok(static_cast<std::size_t>(chunks), 1);
  parallel_for(chunks, [&](std::int64_t c) {
    const std::size_t from = static_cast<std::size_t>(c) * 65536, to = std::min(count, from + 65536);
    bool all = true;
    for (std::size_t i = from; i < to; ++i) all &= std::fabs(Y[i]) <= most;  // false for NaN
    ok[static_cast<std::size_t>(c)] = all;
  });
  return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

// D > 0 fixes the layout width at compile time (the 2-D fast path); D == 0
// reads it from `dims`. Both form the same terms and their sums do not depend
// on their order, so they give the same bits. With Fused the gradient row
// goes straight into the Adam step instead of G.
template <int D, bool Fused>
void pass(const PairPlan& plan, const float* Y, std::size_t dims_rt, PairWeights w, float* G, float* Ynext,
          float* M, float* V, const AdamStep* step, const Tuning& settings, std::int64_t* carry) {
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
  // exact zeros, which add nothing to an integer sum; only a partner row gone
  // infinite would have made a difference (zero times infinity).
  if (plan.kinds != 3) throw std::logic_error("The pair plan's lists are not complete");
  const std::int64_t ahead = std::clamp<std::int64_t>(settings.prefetch, 0, PairPlan::fetch_margin);
  const PassLists lists{plan.offsets.data(), plan.kind_start.data(), plan.partner.data(), ahead,
                        {wc[0] != 0.0, wc[1] != 0.0, wc[2] != 0.0}};
  const SumScale scale = sum_scale(shift, wc, lists.active, plan.most_entries);
  // The coefficients in the sums' unit (a power of two: each term is then
  // the term times that unit, exactly).
  const double wc_units[3] = {wc[0] * scale.to_units, wc[1] * scale.to_units, wc[2] * scale.to_units};

#ifdef TESSEL_GATHER_AVX2
  const bool wide = D == 2 && settings.simd && have_avx2();
  const bool checked = wide && (!scale.finite || !layout_in_range(Y, plan.n * dims));
#else
  const bool wide = false;
#endif

  // The lists in the first sweep, then each band's MN and further entries in
  // a sweep of its own (a kind of weight zero left out).
  const bool mn_banded = lists.active[1] && !plan.mn_bands.empty();
  const bool fp_banded = lists.active[2] && !plan.bands.empty();
  const std::size_t bands = mn_banded || fp_banded ? plan.bands.size() : 0;
  std::vector<std::int64_t, LargeBlockAllocator<std::int64_t>> own_carry;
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
        block_2d_avx2<Fused>(lists, sweep, b, first, last, Y, shift, wc_units, scale, checked, G, Ynext, M, V,
                             step);
        return;
      }
#endif
      constexpr std::size_t fixed = D > 0 ? static_cast<std::size_t>(D) : 1;
      std::vector<std::int64_t> acc_heap(D > 0 ? 0 : dims);
      std::vector<float> y_heap(D > 0 ? 0 : dims);
      std::int64_t acc_fixed[fixed];
      float y_fixed[fixed];
      std::int64_t* acc = D > 0 ? acc_fixed : acc_heap.data();
      float* y = D > 0 ? y_fixed : y_heap.data();
      std::int64_t next[2];
      for (int kind = 0; kind < 2; ++kind)
        next[kind] = sweep.band[kind] != nullptr ? sweep.band[kind]->block_start[static_cast<std::size_t>(b)] : 0;
      PointEntries at;
      for (std::int64_t q = first; q < last; ++q) {
        const float* yq = Y + static_cast<std::size_t>(q) * dims;
        // Only sweeps with bands have carried sums (and `carry`).
        std::int64_t* carried = sweep.lists && sweep.last ? nullptr : sweep.carry + static_cast<std::size_t>(q) * dims;
        for (std::size_t k = 0; k < dims; ++k) acc[k] = sweep.lists ? 0 : carried[k];
        point_entries(lists, sweep, q, next, at);
        for (int s = 0; s < at.count; ++s) {
          const std::int32_t* partner = at.partner[s];
          for (std::int64_t e = at.from[s]; e < at.to[s]; ++e) {
            if (ahead > 0) __builtin_prefetch(Y + static_cast<std::size_t>(partner[e + ahead]) * dims);
            const int kind = PassLists::kind_at(e, at.mn_at[s], at.fp_at[s]);
            const double sh = shift[kind], cw = wc_units[kind];
            const float* yp = Y + static_cast<std::size_t>(partner[e]) * dims;
            double d = 1.0;
            for (std::size_t k = 0; k < dims; ++k) {
              y[k] = yq[k] - yp[k];
              const float sq = y[k] * y[k];
              d += sq;
            }
            const double t = sh + d;
            const double c = cw / (t * t);
            for (std::size_t k = 0; k < dims; ++k) add_scaled_term(acc[k], c * static_cast<double>(y[k]), scale);
          }
        }
        if (!sweep.last) {
          for (std::size_t k = 0; k < dims; ++k) carried[k] = acc[k];
          continue;
        }
        const std::size_t row = static_cast<std::size_t>(q) * dims;
        if constexpr (Fused) {
          for (std::size_t k = 0; k < dims; ++k) {
            Ynext[row + k] = adam_coordinate(yq[k], M[row + k], V[row + k], sum_value(acc[k], scale), *step);
          }
        } else {
          for (std::size_t k = 0; k < dims; ++k) G[row + k] = sum_value(acc[k], scale);
        }
      }
    }, /*chunk=*/1, /*grain=*/2);
  }
}

}  // namespace

void gradient_pass(const PairPlan& plan, const float* Yp, std::size_t dims, PairWeights w, float* G,
                   const Tuning& settings, std::int64_t* carry) {
  if (dims == 2 && settings.two_d) {
    pass<2, false>(plan, Yp, dims, w, G, nullptr, nullptr, nullptr, nullptr, settings, carry);
  } else {
    pass<0, false>(plan, Yp, dims, w, G, nullptr, nullptr, nullptr, nullptr, settings, carry);
  }
}

void gradient_adam_pass(const PairPlan& plan, const float* Yp, float* Ynext, float* m, float* v, std::size_t dims,
                        PairWeights w, const AdamStep& step, const Tuning& settings, std::int64_t* carry) {
  if (dims == 2 && settings.two_d) {
    pass<2, true>(plan, Yp, dims, w, nullptr, Ynext, m, v, &step, settings, carry);
  } else {
    pass<0, true>(plan, Yp, dims, w, nullptr, Ynext, m, v, &step, settings, carry);
  }
}

FloatMatrix gather_gradient(const FloatMatrix& Y, const PairArray& nb, const PairArray& mn, const PairArray& fp,
                            PairWeights w, std::size_t band_rows) {
  const PairPlan plan = make_pair_plan(Y.rows(), nb, mn, fp, {}, 0, band_rows);
  FloatMatrix grad(Y.rows(), Y.cols());
  gradient_pass(plan, Y.data(), Y.cols(), w, grad.data(), tuning());
  return grad;
}

}  // namespace tessel::detail
