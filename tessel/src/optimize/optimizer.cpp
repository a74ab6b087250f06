#include "optimize/optimizer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "optimize/kernels.hpp"
#include "optimize/locality_order.hpp"
#include "optimize/pair_bands.hpp"
#include "system/cache_size.hpp"
#include "system/parallel.hpp"
#include "system/tuning.hpp"

namespace tessel::detail {

LayoutOptimizer::LayoutOptimizer(const FloatMatrix& Y, const PairArray& pair_neighbors, const PairArray& pair_MN,
                                 const PairArray& pair_FP, OptimizerOptions options)
    : options_(std::move(options)), dims_(Y.cols()) {
  set_up(Y, {&pair_neighbors, &pair_MN, &pair_FP}, {nullptr, nullptr, nullptr});
}

LayoutOptimizer::LayoutOptimizer(const FloatMatrix& Y, PairArray&& pair_neighbors, PairArray&& pair_MN,
                                 PairArray&& pair_FP, OptimizerOptions options)
    : options_(std::move(options)), dims_(Y.cols()) {
  set_up(Y, {&pair_neighbors, &pair_MN, &pair_FP}, {&pair_neighbors, &pair_MN, &pair_FP});
}

void LayoutOptimizer::set_up(const FloatMatrix& Y, std::array<const PairArray*, 3> pairs,
                             std::array<PairArray*, 3> hand_over) {
  const std::size_t n = Y.rows();
  if (dims_ == 0) throw std::invalid_argument("The layout to optimise has no columns");
  if (options_.fixed_rows > n) {
    throw std::invalid_argument("fixed_rows = " + std::to_string(options_.fixed_rows) +
                                " exceeds the layout's " + std::to_string(n) + " rows");
  }
  check_pairs(*pairs[0], "pair_neighbors", n);
  check_pairs(*pairs[1], "pair_MN", n);
  check_pairs(*pairs[2], "pair_FP", n);
  // Points near each other in the starting layout (and so, mostly, the
  // partners of a pair) sit near each other in memory. Every point's gradient
  // is summed exactly whatever the numbering, so the bits do not depend on it.
  const Tuning how = tuning();
  fused_ = how.fused;
  plan_ = plan_points(n, how.renumber ? locality_order(Y) : std::vector<std::int32_t>{}, options_.fixed_rows);
  // A kind's list entries take as many bytes as its pair array (two 4-byte
  // entries for each 8-byte pair), and the lists grow kind by kind, so an
  // array handed over and let go as soon as its entries are placed keeps the
  // set-up from ever holding every array beside every entry: the most held at
  // once is the arrays and one kind's entries.
  // Room for every kind's entries at once (two per pair at most, and the
  // fetch margin): the lists then grow within it, and pages become resident
  // only as entries are written.
  std::size_t entries = PairPlan::fetch_margin;
  for (const PairArray* p : pairs) entries += 2 * p->rows();
  plan_.partner.reserve(entries);
  for (std::size_t kind = 0; kind < 3; ++kind) {
    plan_lists(plan_, kind, *pairs[kind]);
    if (hand_over[kind] != nullptr) *hand_over[kind] = PairArray();
  }
  plan_bands(plan_, how.band_rows != 0 ? how.band_rows
                                       : automatic_band_rows(n, dims_, how.cache_bytes != 0 ? how.cache_bytes
                                                                                             : last_level_cache_bytes()));
  if (!plan_.bands.empty()) carry_.resize(plan_.moving * dims_);
  y_.assign(n * dims_, 0.0f);
  for (std::size_t q = 0; q < n; ++q) std::copy_n(Y.data() + plan_.original(q) * dims_, dims_, y_.data() + q * dims_);
  // The fused step writes the moving rows into the other buffer and swaps, so
  // that buffer starts with the fixed rows in place.
  if (fused_) {
    other_ = y_;
  } else {
    other_.assign(plan_.moving * dims_, 0.0f);
  }
  m_.assign(plan_.moving * dims_, 0.0f);
  v_.assign(plan_.moving * dims_, 0.0f);
}

void LayoutOptimizer::run(int limit) {
  const std::size_t moving = plan_.moving;
  const Tuning how = tuning();
  for (; done_ < limit; ++done_) {
    const int itr = done_;
    const Weights w = options_.weights ? options_.weights(itr) : schedule_weights(itr);
    const PairWeights pw{static_cast<float>(w.w_neighbors), static_cast<float>(w.w_MN), static_cast<float>(w.w_FP)};
    const AdamStep step = adam_step(options_.beta1, options_.beta2, options_.lr, itr);
    if (fused_) {
      gradient_adam_pass(plan_, y_.data(), other_.data(), m_.data(), v_.data(), dims_, pw, step, how,
                         carry_.data());
      std::swap(y_, other_);
    } else {
      gradient_pass(plan_, y_.data(), dims_, pw, other_.data(), how, carry_.data());
      float* y = y_.data();
      float* mm = m_.data();
      float* vv = v_.data();
      const float* g = other_.data();
      const std::size_t dims = dims_;
      parallel_for(static_cast<std::int64_t>(moving), [&](std::int64_t q) {
        for (std::size_t k = static_cast<std::size_t>(q) * dims, e = k + dims; k < e; ++k)
          y[k] = adam_coordinate(y[k], mm[k], vv[k], g[k], step);
      }, /*grain=*/8192);
    }
  }
}

void LayoutOptimizer::copy_layout(FloatMatrix& out) const {
  if (out.rows() != plan_.n || out.cols() != dims_) {
    throw std::invalid_argument("copy_layout: the destination is " + std::to_string(out.rows()) + " x " +
                                std::to_string(out.cols()) + ", the layout " + std::to_string(plan_.n) + " x " +
                                std::to_string(dims_));
  }
  for (std::size_t q = 0; q < plan_.n; ++q)
    std::copy_n(y_.data() + q * dims_, dims_, out.data() + plan_.original(q) * dims_);
}

FloatMatrix LayoutOptimizer::layout() const {
  FloatMatrix out(plan_.n, dims_);
  copy_layout(out);
  return out;
}

}  // namespace tessel::detail
