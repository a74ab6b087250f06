// Placing new rows on a fitted map, block by block: each block's start
// positions and partners, then the short optimisation that moves only the
// new points, with the fitted rows held fixed.
#include "model/transform.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "system/progress_report.hpp"
#include "index/row_locality.hpp"
#include "optimize/optimizer.hpp"
#include "system/parallel.hpp"

namespace tessel::detail {

namespace {

// Pairs (new row i, fitted row j) renumbered into the layout of the fitted
// rows followed by the new rows: (n_fit + i, j).
PairArray into_layout(PairArray pairs, std::size_t n_fit) {
  for (std::size_t r = 0; r < pairs.rows(); ++r) pairs(r, 0) += static_cast<std::int32_t>(n_fit);
  return pairs;
}

// One block: start positions, partners, then the schedule with the fitted
// rows held fixed. `progress(fraction of the block's iterations)` is called
// between stretches of iterations when a report is due.
FloatMatrix place_block(const Model& model, const PlacementIndex& index, const FloatMatrix& raw,
                        std::uint64_t base, const PlacementSchedule& schedule,
                        const std::function<void(int stage, double fraction)>& progress) {
  const std::size_t n_fit = model.rows.rows(), n_new = raw.rows();
  const auto dims = static_cast<std::size_t>(model.n_dims);
  // The block is worked in locality order: rows that lie close together are
  // searched one after the other, so they walk the same branches of the trees
  // and measure the same fitted rows while those are still in cache, and
  // their partners' layout positions are shared in the optimisation too.
  // Every row is placed on its own, so the order changes no answer.
  FloatMatrix prepared = model.preprocessing.apply(raw);
  const std::vector<std::int32_t> order = rows_by_locality(prepared);
  {
    FloatMatrix sorted(n_new, prepared.cols());
    for (std::size_t i = 0; i < n_new; ++i) {
      const auto from = prepared.row(static_cast<std::size_t>(order[i]));
      std::copy(from.begin(), from.end(), sorted.data() + i * prepared.cols());
    }
    prepared = std::move(sorted);
  }
  std::vector<std::uint64_t> seeds(n_new);
  parallel_for(static_cast<std::int64_t>(n_new), [&](std::int64_t i) {
    seeds[static_cast<std::size_t>(i)] = row_seed(base, raw.row(static_cast<std::size_t>(order[static_cast<std::size_t>(i)])));
  }, /*grain=*/256);
  Placement start = place_start_prepared(model, index, prepared, schedule.extra_candidates);
  PartnerPairs partners = place_partners(model, prepared, start.pair_neighbors, seeds);
  progress(0, 1.0);
  // Back to the caller's order.
  const auto unsorted = [&](const float* placed) {
    FloatMatrix out(n_new, dims);
    for (std::size_t i = 0; i < n_new; ++i) {
      std::copy_n(placed + i * dims, dims, out.data() + static_cast<std::size_t>(order[i]) * dims);
    }
    return out;
  };
  if (schedule.iterations <= 0 || n_new == 0) return unsorted(start.start.data());

  if (n_fit + n_new > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::invalid_argument("Too many rows to place at once for 32-bit point indices: " +
                                std::to_string(n_new) + " beside " + std::to_string(n_fit) +
                                " fitted rows; place them in smaller blocks");
  }
  FloatMatrix Y(n_fit + n_new, dims);
  std::copy_n(model.embedding.data(), n_fit * dims, Y.data());
  std::copy_n(start.start.data(), n_new * dims, Y.data() + n_fit * dims);
  OptimizerOptions options;
  options.lr = static_cast<float>(schedule.lr.value_or(model.lr));
  options.fixed_rows = n_fit;
  options.weights = schedule.weights ? schedule.weights : placement_weights;
  LayoutOptimizer optimizer(Y, into_layout(std::move(start.pair_neighbors), n_fit),
                            into_layout(std::move(partners.pair_MN), n_fit),
                            into_layout(std::move(partners.pair_FP), n_fit), std::move(options));
  constexpr int kStretch = 10;
  for (int done = 0; done < schedule.iterations;) {
    done = std::min(done + kStretch, schedule.iterations);
    optimizer.run(done);
    if (done < schedule.iterations && progress_due()) {
      progress(1, static_cast<double>(done) / schedule.iterations);
    }
  }
  const FloatMatrix all = optimizer.layout();
  return unsorted(all.data() + n_fit * dims);
}

}  // namespace

FloatMatrix transform_rows(const Model& model, const PlacementIndex& index, std::size_t rows, std::size_t cols,
                           const RowBlockFill& fill, std::uint64_t base, const PlacementSchedule& schedule,
                           std::size_t block_rows) {
  if (cols != model.preprocessing.input_cols) {
    throw std::invalid_argument("The rows have " + std::to_string(cols) + " columns; the fitted data had " +
                                std::to_string(model.preprocessing.input_cols));
  }
  if (block_rows == 0) throw std::invalid_argument("transform_rows: block_rows must be at least 1");
  check_placeable(model);
  check_partners_possible(model);
  const auto dims = static_cast<std::size_t>(model.n_dims);
  FloatMatrix out(rows, dims);
  const std::size_t blocks = (rows + block_rows - 1) / block_rows;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t begin = b * block_rows, end = std::min(rows, begin + block_rows);
    FloatMatrix raw(end - begin, cols);
    fill(begin, end, raw);
    if (model.preprocessing.kind != Preprocessing::Kind::none) {
      // Named here, counted over the whole table, rather than by the
      // preparation, which only sees the block.
      const std::size_t bad = static_cast<std::size_t>(
          std::find_if(raw.values().begin(), raw.values().end(), [](float v) { return !std::isfinite(v); }) -
          raw.values().begin());
      if (bad < raw.size()) {
        throw std::invalid_argument(std::string("The rows hold ") +
                                    (std::isnan(raw.data()[bad]) ? "a not-a-number" : "an infinite") +
                                    " value at row " + std::to_string(begin + bad / cols + 1) + ", column " +
                                    std::to_string(bad % cols + 1) + " (counted from 1)");
      }
    }
    const FloatMatrix placed = place_block(model, index, raw, base, schedule, [&](int stage, double f) {
      report_progress(stage == 0 ? "neighbors" : "optimize", (static_cast<double>(b) + f) / blocks);
    });
    std::copy_n(placed.data(), placed.size(), out.data() + begin * dims);
    report_progress("optimize", static_cast<double>(b + 1) / blocks);
  }
  if (blocks == 0) {
    report_progress("neighbors", 1.0);
    report_progress("optimize", 1.0);
  }
  return out;
}

FloatMatrix transform_rows(const Model& model, const PlacementIndex& index, const FloatMatrix& X,
                           std::uint64_t base, const PlacementSchedule& schedule, std::size_t block_rows) {
  return transform_rows(model, index, X.rows(), X.cols(), [&X](std::size_t begin, std::size_t end, FloatMatrix& block) {
    std::copy(X.data() + begin * X.cols(), X.data() + end * X.cols(), block.data());
  }, base, schedule, block_rows);
}

}  // namespace tessel::detail
