// Weighted pair loss of a layout and its gradient: the public kernel.
//
// One sequential pass, pair by pair: neighbour pairs, then MN pairs, then
// further pairs, each array in row order. Every addition into a gradient entry
// or a loss accumulator is rounded to single precision when stored, so the
// result is defined to the bit by that order alone (callers compare against
// it). Within a term, the coordinate differences and their squares are single
// precision; the squared distance d, the loss term and the coefficient are
// double.
//
// The run loop does not call this: it gathers the same terms point by point in
// parallel (gather_gradient.cpp), which rounds once per entry instead of once
// per addition. Only its messages use the loss by this rule.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <tessel/tessel.hpp>

#include "optimize/kernels.hpp"

namespace tessel {

namespace detail {

namespace {

// With Gradient off only the loss is summed; the loss accumulators never read
// the gradient, so both give the same loss bits.
template <bool Gradient>
float sequential_pass(const FloatMatrix& Y, const PairArray& nb, const PairArray& mn, const PairArray& fp,
                      float w_neighbors, float w_MN, float w_FP, float* G) {
  const std::size_t dims = Y.cols();
  const float* Yv = Y.data();
  const PairArray* arrays[3] = {&nb, &mn, &fp};
  const double w[3] = {w_neighbors, w_MN, w_FP};
  float losses[3] = {0.0f, 0.0f, 0.0f};
  std::vector<float> y(dims);
  for (int kind = 0; kind < 3; ++kind) {
    const std::int32_t* p = arrays[kind]->data();
    const double wk = w[kind];
    for (std::size_t r = 0, m = arrays[kind]->rows(); r < m; ++r) {
      const auto i = static_cast<std::size_t>(p[2 * r]), j = static_cast<std::size_t>(p[2 * r + 1]);
      const float* yi = Yv + i * dims;
      const float* yj = Yv + j * dims;
      double d = 1.0;
      for (std::size_t k = 0; k < dims; ++k) {
        y[k] = yi[k] - yj[k];
        const float sq = y[k] * y[k];
        d += sq;
      }
      double term, c;
      if (kind == 0) {
        term = wk * d / (10.0 + d);
        c = wk * 20.0 / ((10.0 + d) * (10.0 + d));
      } else if (kind == 1) {
        term = wk * d / (10000.0 + d);
        c = wk * 20000.0 / ((10000.0 + d) * (10000.0 + d));
      } else {
        term = wk / (1.0 + d);
        c = -(wk * 2.0 / ((1.0 + d) * (1.0 + d)));  // further pairs repel: the signs of the rows swap
      }
      losses[kind] = static_cast<float>(static_cast<double>(losses[kind]) + term);
      if constexpr (Gradient) {
        float* gi = G + i * dims;
        float* gj = G + j * dims;
        for (std::size_t k = 0; k < dims; ++k) {
          const double step = c * static_cast<double>(y[k]);
          gi[k] = static_cast<float>(static_cast<double>(gi[k]) + step);
          gj[k] = static_cast<float>(static_cast<double>(gj[k]) - step);
        }
      }
    }
  }
  return losses[0] + losses[1] + losses[2];
}

}  // namespace

float exact_loss(const FloatMatrix& Y, const PairArray& pair_neighbors, const PairArray& pair_MN,
                 const PairArray& pair_FP, float w_neighbors, float w_MN, float w_FP) {
  return sequential_pass<false>(Y, pair_neighbors, pair_MN, pair_FP, w_neighbors, w_MN, w_FP, nullptr);
}

void check_pairs(const PairArray& pairs, const char* name, std::size_t n) {
  if (pairs.rows() == 0) return;
  if (pairs.cols() != 2) {
    throw std::invalid_argument(std::string(name) + " must have 2 columns (one pair per row), got " +
                                std::to_string(pairs.rows()) + " x " + std::to_string(pairs.cols()));
  }
  const std::int32_t* p = pairs.data();
  const std::size_t size = pairs.size();
  // Hundreds of millions of indices at ten million points: they are checked a
  // block at a time with no branch per index, and a block that holds a bad
  // one is read again to name the first.
  const auto limit = static_cast<std::int64_t>(std::min<std::size_t>(n, std::size_t{1} << 32));
  constexpr std::size_t block = 4096;
  for (std::size_t first = 0; first < size; first += block) {
    const std::size_t last = std::min(size, first + block);
    bool bad = false;
    for (std::size_t k = first; k < last; ++k) bad |= (p[k] < 0) | (static_cast<std::int64_t>(p[k]) >= limit);
    if (!bad) continue;
    for (std::size_t k = first; k < last; ++k) {
      if (p[k] < 0 || static_cast<std::size_t>(p[k]) >= n) {
        throw std::invalid_argument(std::string(name) + " row " + std::to_string(k / 2) + " names point " +
                                    std::to_string(p[k]) + ", outside [0, " + std::to_string(n) +
                                    ") for a layout of " + std::to_string(n) + " points");
      }
    }
  }
}

}  // namespace detail

FloatMatrix tessel_grad(const FloatMatrix& Y, const PairArray& pair_neighbors, const PairArray& pair_MN,
                        const PairArray& pair_FP, float w_neighbors, float w_MN, float w_FP) {
  // The loss travels in the first entry of the extra row, so a layout needs a column.
  if (Y.cols() == 0) throw std::invalid_argument("tessel_grad: the layout Y has no columns");
  detail::check_pairs(pair_neighbors, "pair_neighbors", Y.rows());
  detail::check_pairs(pair_MN, "pair_MN", Y.rows());
  detail::check_pairs(pair_FP, "pair_FP", Y.rows());
  FloatMatrix grad(Y.rows() + 1, Y.cols());
  grad(Y.rows(), 0) =
      detail::sequential_pass<true>(Y, pair_neighbors, pair_MN, pair_FP, w_neighbors, w_MN, w_FP, grad.data());
  return grad;
}

}  // namespace tessel
