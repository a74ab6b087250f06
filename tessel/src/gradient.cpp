// Weighted pair loss of a layout and its gradient.
//
// The gradient is gathered point by point: each point walks the list of pairs
// it takes part in (built once, in the row order of the pair arrays) and sums
// their terms in double precision, rounding once when the entry is stored.
// Points are independent, so they run in parallel, and a point's sum always
// has the same order, so the bits do not depend on the number of threads.
//
// Precision of one term: coordinates, differences and their squares are single
// precision; the squared distance d, the loss term and the coefficient are
// double. A pair's term seen from j is the exact negation of the term seen from
// i (float subtraction is sign-symmetric and d is the same), so each point
// receives exactly the contributions a pair-by-pair pass would add to it.
//
// The loss is half the sum of the terms over every point's list (each pair is
// listed at both of its points), summed per point and then over the points in
// their original order, so renumbering the points does not change it either.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <tessel/tessel.hpp>

#include "kernels.hpp"
#include "parallel.hpp"

namespace tessel {

namespace detail {

namespace {

// Points per parallel work item: large enough to amortise the loop overhead,
// small enough to balance two threads. The blocks are fixed, not per thread.
constexpr std::int64_t block_points = 1024;

// D > 0 fixes the layout width at compile time (the 2-D fast path); D == 0
// reads it from `dims`. Both run the same operations in the same order, so they
// give the same bits. With Fused the gradient row goes straight into the Adam
// step instead of G; with Loss the loss terms are summed as well.
template <int D, bool Fused, bool Loss>
float pass(const PairPlan& plan, const float* Y, std::size_t dims_rt, PairWeights w, float* G, float* Ynext,
           float* M, float* V, const AdamStep* step) {
  const std::size_t dims = D > 0 ? static_cast<std::size_t>(D) : dims_rt;
  const std::int64_t n = static_cast<std::int64_t>(plan.n);
  const std::int64_t blocks = (n + block_points - 1) / block_points;
  const std::int64_t* off = plan.offsets.data();
  const std::int32_t* partner = plan.partner.data();
  const std::int64_t total = static_cast<std::int64_t>(plan.partner.size());
  const std::int64_t ahead = loop_options().prefetch;
  const std::int64_t prefetch_end = ahead > 0 ? total - ahead : 0;
  // Per kind: the constant added to d, the loss weight and the coefficient's
  // numerator, signed so that further pairs repel.
  const double shift[3] = {10.0, 10000.0, 1.0};
  const double wt[3] = {w.w_neighbors, w.w_MN, w.w_FP};
  const double wc[3] = {static_cast<double>(w.w_neighbors) * 20.0, static_cast<double>(w.w_MN) * 20000.0,
                        -(static_cast<double>(w.w_FP) * 2.0)};
  std::vector<double> point_loss(Loss ? plan.n : 0);
  double* ploss = point_loss.data();

  parallel_for(blocks, [&](std::int64_t b) {
    constexpr std::size_t fixed = D > 0 ? static_cast<std::size_t>(D) : 1;
    std::vector<double> acc_heap(D > 0 ? 0 : dims);
    std::vector<float> y_heap(D > 0 ? 0 : dims);
    double acc_fixed[fixed];
    float y_fixed[fixed];
    double* acc = D > 0 ? acc_fixed : acc_heap.data();
    float* y = D > 0 ? y_fixed : y_heap.data();
    const std::int64_t first = b * block_points, last = std::min(n, first + block_points);
    for (std::int64_t q = first; q < last; ++q) {
      const float* yq = Y + static_cast<std::size_t>(q) * dims;
      for (std::size_t k = 0; k < dims; ++k) acc[k] = 0.0;
      double loss = 0.0;
      for (int kind = 0; kind < 3; ++kind) {
        const double sh = shift[kind], lw = wt[kind], cw = wc[kind];
        // Further pairs: the loss term is w / s; the others w d / s.
        const bool further = kind == 2;
        const std::int64_t begin = off[3 * q + kind], end = off[3 * q + kind + 1];
        for (std::int64_t e = begin; e < end; ++e) {
          if (e < prefetch_end) __builtin_prefetch(Y + static_cast<std::size_t>(partner[e + ahead]) * dims);
          const float* yp = Y + static_cast<std::size_t>(partner[e]) * dims;
          double d = 1.0;
          for (std::size_t k = 0; k < dims; ++k) {
            y[k] = yq[k] - yp[k];
            const float sq = y[k] * y[k];
            d += sq;
          }
          // One division per term: the loss and the coefficient share 1 / s.
          const double inv = 1.0 / (sh + d);
          if constexpr (Loss) loss += further ? lw * inv : lw * d * inv;
          const double c = cw * inv * inv;
          for (std::size_t k = 0; k < dims; ++k) acc[k] += c * static_cast<double>(y[k]);
        }
      }
      if constexpr (Loss) ploss[q] = loss;
      const std::size_t row = static_cast<std::size_t>(q) * dims;
      if constexpr (Fused) {
        for (std::size_t k = 0; k < dims; ++k) {
          Ynext[row + k] = adam_coordinate(yq[k], M[row + k], V[row + k], static_cast<float>(acc[k]), *step);
        }
      } else {
        for (std::size_t k = 0; k < dims; ++k) G[row + k] = static_cast<float>(acc[k]);
      }
    }
  }, /*grain=*/2);

  if constexpr (!Loss) return 0.0f;
  double sum = 0.0;
  for (std::size_t i = 0; i < plan.n; ++i) sum += point_loss[plan.plan_index(i)];
  return static_cast<float>(0.5 * sum);
}

template <int D, bool Fused>
float pass(const PairPlan& plan, const float* Y, std::size_t dims, PairWeights w, float* G, float* Ynext, float* M,
           float* V, const AdamStep* step, bool with_loss) {
  if (with_loss) return pass<D, Fused, true>(plan, Y, dims, w, G, Ynext, M, V, step);
  return pass<D, Fused, false>(plan, Y, dims, w, G, Ynext, M, V, step);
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

FloatMatrix gather_grad(const FloatMatrix& Y, const PairArray& nb, const PairArray& mn, const PairArray& fp,
                        float w_neighbors, float w_MN, float w_FP, bool allow_fast_path) {
  const std::size_t n = Y.rows(), dims = Y.cols();
  const PairPlan plan = make_pair_plan(n, nb, mn, fp);
  FloatMatrix grad(n + 1, dims);
  const PairWeights w{w_neighbors, w_MN, w_FP};
  grad(n, 0) = allow_fast_path ? gradient_pass(plan, Y.data(), dims, w, grad.data(), true)
                               : pass<0, false>(plan, Y.data(), dims, w, grad.data(), nullptr, nullptr, nullptr,
                                                nullptr, true);
  return grad;
}

}  // namespace

LoopOptions& loop_options() {
  static LoopOptions options;
  return options;
}

PairPlan make_pair_plan(std::size_t n, const PairArray& nb, const PairArray& mn, const PairArray& fp,
                        std::vector<std::int32_t> order) {
  PairPlan plan;
  plan.n = n;
  plan.order = std::move(order);
  if (!plan.order.empty()) {
    plan.rank.assign(n, 0);
    for (std::size_t q = 0; q < n; ++q) plan.rank[static_cast<std::size_t>(plan.order[q])] = static_cast<std::int32_t>(q);
  }
  const PairArray* arrays[3] = {&nb, &mn, &fp};
  // Count, then place: slot 3q + k counts point q's pairs of kind k.
  std::vector<std::int64_t> next(3 * n + 1, 0);
  for (int kind = 0; kind < 3; ++kind) {
    const std::int32_t* p = arrays[kind]->data();
    for (std::size_t r = 0, m = arrays[kind]->rows(); r < m; ++r) {
      ++next[3 * plan.plan_index(static_cast<std::size_t>(p[2 * r])) + static_cast<std::size_t>(kind)];
      ++next[3 * plan.plan_index(static_cast<std::size_t>(p[2 * r + 1])) + static_cast<std::size_t>(kind)];
    }
  }
  plan.offsets.assign(3 * n + 1, 0);
  std::int64_t running = 0;
  for (std::size_t s = 0; s < 3 * n; ++s) {
    plan.offsets[s] = running;
    running += next[s];
    next[s] = plan.offsets[s];
  }
  plan.offsets[3 * n] = running;
  plan.partner.resize(static_cast<std::size_t>(running));
  for (int kind = 0; kind < 3; ++kind) {
    const std::int32_t* p = arrays[kind]->data();
    for (std::size_t r = 0, m = arrays[kind]->rows(); r < m; ++r) {
      const std::size_t i = plan.plan_index(static_cast<std::size_t>(p[2 * r]));
      const std::size_t j = plan.plan_index(static_cast<std::size_t>(p[2 * r + 1]));
      plan.partner[static_cast<std::size_t>(next[3 * i + static_cast<std::size_t>(kind)]++)] =
          static_cast<std::int32_t>(j);
      plan.partner[static_cast<std::size_t>(next[3 * j + static_cast<std::size_t>(kind)]++)] =
          static_cast<std::int32_t>(i);
    }
  }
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
  std::vector<std::uint64_t> key(n);
  for (std::size_t i = 0; i < n; ++i) {
    bool finite = true;
    for (std::size_t a = 0; a < axes; ++a) finite = finite && std::isfinite(Y(i, a));
    if (!finite) {
      key[i] = std::numeric_limits<std::uint64_t>::max();  // after every finite row
    } else if (axes == 1) {
      key[i] = cell(i, 0);
    } else {
      key[i] = hilbert_index(cell(i, 0), cell(i, 1));
    }
  }
  std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
    return key[static_cast<std::size_t>(a)] < key[static_cast<std::size_t>(b)];
  });
  return order;
}

float gradient_pass(const PairPlan& plan, const float* Yp, std::size_t dims, PairWeights w, float* G,
                    bool with_loss) {
  if (dims == 2 && loop_options().two_d) return pass<2, false>(plan, Yp, dims, w, G, nullptr, nullptr, nullptr, nullptr, with_loss);
  return pass<0, false>(plan, Yp, dims, w, G, nullptr, nullptr, nullptr, nullptr, with_loss);
}

float gradient_adam_pass(const PairPlan& plan, const float* Yp, float* Ynext, float* m, float* v, std::size_t dims,
                         PairWeights w, const AdamStep& step, bool with_loss) {
  if (dims == 2 && loop_options().two_d) return pass<2, true>(plan, Yp, dims, w, nullptr, Ynext, m, v, &step, with_loss);
  return pass<0, true>(plan, Yp, dims, w, nullptr, Ynext, m, v, &step, with_loss);
}

void check_pairs(const PairArray& pairs, const char* name, std::size_t n) {
  if (pairs.rows() == 0) return;
  if (pairs.cols() != 2) {
    throw std::invalid_argument(std::string(name) + " must have 2 columns (one pair per row), got " +
                                std::to_string(pairs.rows()) + " x " + std::to_string(pairs.cols()));
  }
  const std::int32_t* p = pairs.data();
  for (std::size_t k = 0, e = pairs.size(); k < e; ++k) {
    if (p[k] < 0 || static_cast<std::size_t>(p[k]) >= n) {
      throw std::invalid_argument(std::string(name) + " row " + std::to_string(k / 2) + " names point " +
                                  std::to_string(p[k]) + ", outside [0, " + std::to_string(n) +
                                  ") for a layout of " + std::to_string(n) + " points");
    }
  }
}

FloatMatrix tessel_grad_unchecked(const FloatMatrix& Y, const PairArray& pair_neighbors, const PairArray& pair_MN,
                                  const PairArray& pair_FP, float w_neighbors, float w_MN, float w_FP) {
  return gather_grad(Y, pair_neighbors, pair_MN, pair_FP, w_neighbors, w_MN, w_FP, true);
}

FloatMatrix tessel_grad_generic(const FloatMatrix& Y, const PairArray& pair_neighbors, const PairArray& pair_MN,
                                const PairArray& pair_FP, float w_neighbors, float w_MN, float w_FP) {
  return gather_grad(Y, pair_neighbors, pair_MN, pair_FP, w_neighbors, w_MN, w_FP, false);
}

}  // namespace detail

FloatMatrix tessel_grad(const FloatMatrix& Y, const PairArray& pair_neighbors, const PairArray& pair_MN,
                        const PairArray& pair_FP, float w_neighbors, float w_MN, float w_FP) {
  // The loss travels in the first entry of the extra row, so a layout needs a column.
  if (Y.cols() == 0) throw std::invalid_argument("tessel_grad: the layout Y has no columns");
  detail::check_pairs(pair_neighbors, "pair_neighbors", Y.rows());
  detail::check_pairs(pair_MN, "pair_MN", Y.rows());
  detail::check_pairs(pair_FP, "pair_FP", Y.rows());
  return detail::tessel_grad_unchecked(Y, pair_neighbors, pair_MN, pair_FP, w_neighbors, w_MN, w_FP);
}

}  // namespace tessel
