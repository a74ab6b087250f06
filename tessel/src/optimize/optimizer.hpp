// The optimisation loop as an object (internal): set up once, run to a given
// iteration, resume.
//
//   LayoutOptimizer opt(Y, pair_neighbors, pair_MN, pair_FP, options);
//   opt.run(200);          // iterations 0 .. 199
//   opt.layout();          // the layout after 200 updates
//   opt.run(450);          // iterations 200 .. 449: the same bits as run(450) at once
//
// Setting up builds every moving point's pair lists, renumbers the points for
// memory locality (unless the process's tuning says otherwise) and allocates the
// Adam state; each iteration then is one
// gather gradient pass fused with the Adam step. The layout bits depend on
// neither the loop's tuning (numbering, bands, kernels) nor the number of
// threads: every point's terms are summed exactly, in any order.
//
// Fixed points: the first `fixed_rows` rows of the layout are read by the
// pairs that join them to moving points but never move and carry no Adam
// state; pairs between two fixed points cost nothing. To place new points on
// a fitted layout, pass the fitted rows followed by the new rows, fixed_rows =
// the number of fitted rows, pairs in that index space, and the weights of the
// placement schedule.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <vector>

#include <tessel/tessel.hpp>

#include "system/huge_pages.hpp"
#include "optimize/gather_pass.hpp"
#include "optimize/pair_plan.hpp"

namespace tessel::detail {

struct OptimizerOptions {
  // Adam learning rate (> 0) and moment constants, as single-precision values.
  float lr = 1.0f;
  float beta1 = 0.9f;
  float beta2 = 0.999f;
  // Rows [0, fixed_rows) of the layout stay where they are; at most all rows.
  std::size_t fixed_rows = 0;
  // Weights of iteration itr (counted from 0 for each optimizer); empty: the
  // run's three-phase schedule (schedule_weights). Rounded to single precision.
  std::function<Weights(int itr)> weights;
};

class LayoutOptimizer {
 public:
  // Y: n x dims starting layout (dims >= 1). Pair arrays: m x 2 (or empty)
  // indices in [0, n), refused with std::invalid_argument otherwise. The
  // arrays are only read here; the optimizer keeps its own lists.
  LayoutOptimizer(const FloatMatrix& Y, const PairArray& pair_neighbors, const PairArray& pair_MN,
                  const PairArray& pair_FP, OptimizerOptions options = {});
  // The same, taking the arrays over: each is emptied as soon as the lists of
  // its kind are built (after all three are checked, so that an array refused
  // leaves all three as they were).
  LayoutOptimizer(const FloatMatrix& Y, PairArray&& pair_neighbors, PairArray&& pair_MN, PairArray&& pair_FP,
                  OptimizerOptions options = {});

  // Runs the iterations iteration() .. limit - 1; nothing when limit <= iteration().
  // Carried out as the process's tuning (system/tuning.hpp) says when it
  // begins; the bits are the same for every tuning.
  void run(int limit);

  // Number of updates done so far.
  int iteration() const { return done_; }

  // The current layout in the caller's row order (n x dims).
  FloatMatrix layout() const;
  // The same into `out`, which must already be n x dims.
  void copy_layout(FloatMatrix& out) const;

 private:
  void set_up(const FloatMatrix& Y, std::array<const PairArray*, 3> pairs, std::array<PairArray*, 3> hand_over);

  OptimizerOptions options_;
  std::size_t dims_;
  PairPlan plan_;
  // Row-major n x dims (plan numbering). The layout is where every pass
  // fetches its partner rows from, at random, hence the large-block memory.
  using Rows = std::vector<float, LargeBlockAllocator<float>>;
  Rows y_, other_;  // layout and the other buffer of the fused step, or the gradient
  Rows m_, v_;      // Adam moments of the moving points, moving x dims
  bool fused_ = true;  // as the tuning was at set-up: the buffers differ
  std::vector<std::int64_t, LargeBlockAllocator<std::int64_t>> carry_;  // sums between bands, moving x dims
  int done_ = 0;
};

}  // namespace tessel::detail
