// Weighted pair loss of a layout and its gradient.
//
// Precision: coordinates, differences and their squares are single precision;
// the squared distance d, each loss term and each coefficient are double; every
// gradient entry and loss accumulator is rounded back to single precision at
// each addition. The pass is sequential so the rounding order is fixed.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <tessel/tessel.hpp>

#include "kernels.hpp"

namespace tessel {

namespace {

enum class Kind { neighbor, mn, further };

// Adds the terms of one pair array. D > 0 fixes the layout width at compile
// time (the 2-D fast path); D == 0 reads it from `dims`. Both run the same
// operations in the same order, so they give the same bits.
template <int D, Kind K>
void add_pairs(const float* Y, std::size_t dims, const PairArray& pairs, double w, float* G, float* y,
               float& loss) {
  const std::size_t nd = D > 0 ? static_cast<std::size_t>(D) : dims;
  const std::int32_t* p = pairs.data();
  const std::size_t m = pairs.rows();
  for (std::size_t r = 0; r < m; ++r) {
    const auto i = static_cast<std::size_t>(p[2 * r]);
    const auto j = static_cast<std::size_t>(p[2 * r + 1]);
    const float* yi = Y + i * nd;
    const float* yj = Y + j * nd;
    double d = 1.0;
    for (std::size_t k = 0; k < nd; ++k) {
      y[k] = yi[k] - yj[k];
      const float sq = y[k] * y[k];
      d += sq;
    }
    double term, c;
    if constexpr (K == Kind::neighbor) {
      const double q = 10.0 + d;
      term = w * d / q;
      c = w * 20.0 / (q * q);
    } else if constexpr (K == Kind::mn) {
      const double q = 10000.0 + d;
      term = w * d / q;
      c = w * 20000.0 / (q * q);
    } else {
      const double q = 1.0 + d;
      term = w / q;
      c = w * 2.0 / (q * q);
    }
    loss = static_cast<float>(static_cast<double>(loss) + term);
    float* gi = G + i * nd;
    float* gj = G + j * nd;
    for (std::size_t k = 0; k < nd; ++k) {
      const double cy = c * static_cast<double>(y[k]);
      // Attraction pulls i towards j; repulsion pushes it away. Row j gets the
      // opposite change. For i == j, y is zero and nothing moves.
      if constexpr (K == Kind::further) {
        gi[k] = static_cast<float>(static_cast<double>(gi[k]) - cy);
        gj[k] = static_cast<float>(static_cast<double>(gj[k]) + cy);
      } else {
        gi[k] = static_cast<float>(static_cast<double>(gi[k]) + cy);
        gj[k] = static_cast<float>(static_cast<double>(gj[k]) - cy);
      }
    }
  }
}

template <int D>
FloatMatrix grad_impl(const FloatMatrix& Y, const PairArray& nb, const PairArray& mn, const PairArray& fp,
                      float w_neighbors, float w_MN, float w_FP) {
  const std::size_t n = Y.rows();
  const std::size_t dims = Y.cols();
  FloatMatrix grad(n + 1, dims);
  std::vector<float> scratch(dims);
  float loss_nb = 0.0f, loss_mn = 0.0f, loss_fp = 0.0f;
  add_pairs<D, Kind::neighbor>(Y.data(), dims, nb, w_neighbors, grad.data(), scratch.data(), loss_nb);
  add_pairs<D, Kind::mn>(Y.data(), dims, mn, w_MN, grad.data(), scratch.data(), loss_mn);
  add_pairs<D, Kind::further>(Y.data(), dims, fp, w_FP, grad.data(), scratch.data(), loss_fp);
  grad(n, 0) = loss_nb + loss_mn + loss_fp;
  return grad;
}

}  // namespace

namespace detail {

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
  if (Y.cols() == 2) return grad_impl<2>(Y, pair_neighbors, pair_MN, pair_FP, w_neighbors, w_MN, w_FP);
  return grad_impl<0>(Y, pair_neighbors, pair_MN, pair_FP, w_neighbors, w_MN, w_FP);
}

FloatMatrix tessel_grad_generic(const FloatMatrix& Y, const PairArray& pair_neighbors, const PairArray& pair_MN,
                                const PairArray& pair_FP, float w_neighbors, float w_MN, float w_FP) {
  return grad_impl<0>(Y, pair_neighbors, pair_MN, pair_FP, w_neighbors, w_MN, w_FP);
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
