// The neighbour side of placing new rows on a fitted map: the new rows are
// prepared with the fit's own record, searched among the fitted rows, and
// their neighbours chosen by the same scaled distance as a fit's.
#include "model/transform.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <bit>

#include <tessel/random.hpp>

#include "index/annoy_index.hpp"
#include "linalg/metric.hpp"
#include "index/row_locality.hpp"
#include "optimize/optimizer.hpp"
#include "pairs/nan_first.hpp"
#include "system/parallel.hpp"
#include "fit/progress_report.hpp"

namespace tessel::detail {

namespace {

// The local scale reads the 6th candidate, so never fewer than 6.
int candidate_count(const Model& model, int extra) {
  const auto n = static_cast<std::int64_t>(model.rows.rows());
  const std::int64_t wanted = std::max<std::int64_t>(std::int64_t{model.n_neighbors} + std::max(extra, 0), 6);
  return static_cast<int>(std::min<std::int64_t>(wanted, n));
}

void check_placeable(const Model& model) {
  const std::size_t n = model.rows.rows();
  if (model.n_neighbors < 1 || n < 7 || n < static_cast<std::size_t>(model.n_neighbors)) {
    throw std::invalid_argument("A model of " + std::to_string(n) + " fitted rows cannot place rows with " +
                                std::to_string(model.n_neighbors) + " neighbours (it needs at least 7 rows and "
                                "one per neighbour)");
  }
  if (model.embedding.rows() != n || model.embedding.cols() != static_cast<std::size_t>(model.n_dims)) {
    throw std::invalid_argument("The model's layout does not match its fitted rows");
  }
  if (!model.local_scales.empty() && model.local_scales.size() != n) {
    throw std::invalid_argument("The model's local scales do not match its fitted rows");
  }
}

}  // namespace

namespace {

// The index over the fitted rows built from the rows themselves.
NeighborIndex fresh_index(const Model& model) {
  return build_index(model.rows, parse_metric(model.distance), model.random_state.value_or(0));
}

// The index from the model's stored trees: the items as a build adds them,
// then the trees, checked node by node before they are used.
NeighborIndex stored_index(const Model& model, const SearchTrees& trees) {
  try {
    check_item_rows(trees.item_rows, model.rows.rows());
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("The stored ") + e.what());
  }
  NeighborIndex out;
  out.index = std::make_unique<AnnoyIndex>(parse_metric(model.distance), static_cast<int>(model.rows.cols()));
  out.row_of_item = trees.item_rows;
  out.index->add_rows(model.rows, trees.item_rows);
  try {
    out.index->import_trees(trees);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("The model's ") + e.what());
  }
  return out;
}

}  // namespace

SearchTrees placement_trees(const Model& model) {
  if (model.search_trees) return *model.search_trees;
  check_placeable(model);
  const NeighborIndex built = fresh_index(model);
  SearchTrees out;
  out.item_rows = built.row_of_item;
  built.index->export_trees(out);
  return out;
}

PlacementIndex build_placement_index(const Model& model) {
  check_placeable(model);
  PlacementIndex out;
  out.index = model.search_trees ? stored_index(model, *model.search_trees) : fresh_index(model);
  if (!model.local_scales.empty()) {
    out.local_scales = model.local_scales;
  } else {
    // A fitted row's candidates leave out the first answer (itself), so one
    // fewer is available than for a new row.
    const int extra = std::min(model.n_neighbors + neighbor_extra, static_cast<int>(model.rows.rows()) - 1);
    out.local_scales = local_scales(query_candidates(out.index, extra).knn_distances);
  }
  return out;
}

Placement place_start(const Model& model, const PlacementIndex& index, const FloatMatrix& X, int extra) {
  check_placeable(model);
  if (X.rows() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::invalid_argument("Too many rows to place at once for 32-bit point indices: " +
                                std::to_string(X.rows()) + "; place them in blocks");
  }
  return place_start_prepared(model, index, model.preprocessing.apply(X), extra);
}

Placement place_start_prepared(const Model& model, const PlacementIndex& index, const FloatMatrix& prepared,
                               int extra) {
  check_placeable(model);
  if (index.local_scales.size() != model.rows.rows() || index.index.row_of_item.size() != model.rows.rows()) {
    throw std::invalid_argument("The placement index was built for another model");
  }
  if (prepared.rows() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::invalid_argument("Too many rows to place at once for 32-bit point indices: " +
                                std::to_string(prepared.rows()) + "; place them in blocks");
  }
  if (prepared.cols() != model.rows.cols()) {
    throw std::invalid_argument("The prepared rows have " + std::to_string(prepared.cols()) +
                                " columns; the fitted rows " + std::to_string(model.rows.cols()));
  }
  const std::size_t n_new = prepared.rows();
  const auto keep = static_cast<std::size_t>(model.n_neighbors);
  const auto k = static_cast<std::size_t>(candidate_count(model, extra));
  const auto dims = static_cast<std::size_t>(model.n_dims);
  const std::vector<float>& sig = index.local_scales;
  const std::vector<std::int32_t>& row_of = index.index.row_of_item;

  Placement out{FloatMatrix(n_new, dims), PairArray(n_new * keep, 2)};
  // A row's search costs what the density around it costs: short runs of
  // rows to whichever thread is free.
  parallel_for_chunked(static_cast<std::int64_t>(n_new), [&](std::int64_t ii) {
    const auto i = static_cast<std::size_t>(ii);
    thread_local std::vector<std::int32_t> found;
    thread_local std::vector<float> distances;
    thread_local std::vector<float> scaled;
    thread_local std::vector<std::uint32_t> order;
    thread_local std::vector<double> sum;
    index.index.index->search_row(prepared.row(i), k, found, distances);
    // The same local scale and scaled distance as a fit computes for its own
    // points (local_scales, scale_dist), in the same single precision.
    const float sig_new = std::max((distances[3] + distances[4] + distances[5]) / 3.0f, 1e-10f);
    scaled.resize(k);
    order.resize(k);
    for (std::size_t j = 0; j < k; ++j) {
      found[j] = row_of[static_cast<std::size_t>(found[j])];
      const float d = distances[j];
      scaled[j] = d * d / sig_new / sig[static_cast<std::size_t>(found[j])];
      order[j] = static_cast<std::uint32_t>(j);
    }
    // Ascending, a not-a-number first, ties in the index's order (nearest
    // first), as a fit selects.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return nan_first_less(scaled[a], scaled[b]); });
    sum.assign(dims, 0.0);
    for (std::size_t j = 0; j < keep; ++j) {
      const std::int32_t fitted = found[order[j]];
      out.pair_neighbors(i * keep + j, 0) = static_cast<std::int32_t>(i);
      out.pair_neighbors(i * keep + j, 1) = fitted;
      const float* y = model.embedding.data() + static_cast<std::size_t>(fitted) * dims;
      for (std::size_t c = 0; c < dims; ++c) sum[c] += static_cast<double>(y[c]);
    }
    for (std::size_t c = 0; c < dims; ++c) out.start(i, c) = static_cast<float>(sum[c] / static_cast<double>(keep));
  }, /*chunk=*/32, /*grain=*/16);
  return out;
}

namespace {

// One splitmix64 step from z: every input bit reaches every output bit.
constexpr std::uint64_t mix(std::uint64_t z) { return splitmix64_mix(z + splitmix64_increment); }

// Streams of one row's draws.
constexpr std::uint64_t kMNStream = 1;
constexpr std::uint64_t kFurtherStream = 2;
constexpr int kMNDraws = mn_draws;

void check_partners_possible(const Model& model) {
  const std::size_t n = model.rows.rows();
  if (model.n_MN < 0 || model.n_FP < 1 ||
      n < static_cast<std::size_t>(model.n_neighbors) + static_cast<std::size_t>(model.n_FP)) {
    throw std::invalid_argument("A model of " + std::to_string(n) + " fitted rows cannot give " +
                                std::to_string(model.n_MN) + " MN and " + std::to_string(model.n_FP) +
                                " further partners beside " + std::to_string(model.n_neighbors) + " neighbours");
  }
}

}  // namespace

std::uint64_t placement_base(const Model& model) {
  if (model.random_state) return mix(static_cast<std::uint64_t>(*model.random_state));
  return thread_rng().next();
}

std::uint64_t row_seed(std::uint64_t base, std::span<const float> row) {
  std::uint64_t h = mix(base ^ row.size());
  for (const float v : row) {
    const float value = v == 0.0f ? 0.0f : v;  // -0 and 0 are the same value
    h = mix(h ^ std::bit_cast<std::uint32_t>(value));
  }
  return h;
}

PartnerPairs place_partners(const Model& model, const FloatMatrix& prepared, const PairArray& pair_neighbors,
                            std::span<const std::uint64_t> seeds) {
  check_placeable(model);
  check_partners_possible(model);
  const std::size_t n_new = prepared.rows();
  const auto k_nb = static_cast<std::size_t>(model.n_neighbors);
  const auto n_MN = static_cast<std::size_t>(model.n_MN);
  const auto n_FP = static_cast<std::size_t>(model.n_FP);
  if (seeds.size() != n_new || pair_neighbors.rows() != n_new * k_nb || prepared.cols() != model.rows.cols()) {
    throw std::invalid_argument("place_partners: rows, seeds and neighbour pairs do not match");
  }
  const int code = static_cast<int>(parse_metric(model.distance));
  const auto bound = static_cast<std::uint32_t>(model.rows.rows());
  PartnerPairs out{PairArray(n_new * n_MN, 2), PairArray(n_new * n_FP, 2)};
  parallel_for(static_cast<std::int64_t>(n_new), [&](std::int64_t ii) {
    const auto i = static_cast<std::size_t>(ii);
    const auto xi = prepared.row(i);
    Rng mn(mix(seeds[i] ^ kMNStream));
    for (std::size_t jj = 0; jj < n_MN; ++jj) {
      std::int32_t drawn[kMNDraws];
      float d[kMNDraws];
      for (int p = 0; p < kMNDraws; ++p) {
        drawn[p] = static_cast<std::int32_t>(mn.uniform(bound));
        d[p] = calculate_dist(xi, model.rows.row(static_cast<std::size_t>(drawn[p])), code);
      }
      out.pair_MN(i * n_MN + jj, 0) = static_cast<std::int32_t>(i);
      out.pair_MN(i * n_MN + jj, 1) = drawn[second_closest(d)];
    }
    // Distinct fitted rows outside the neighbour partners; enough remain
    // (check_partners_possible), so every draw finishes.
    Rng fp(mix(seeds[i] ^ kFurtherStream));
    const std::int32_t* reject = pair_neighbors.data() + i * k_nb * 2;
    const auto taken = [&](std::int32_t j, std::size_t placed) {
      for (std::size_t q = 0; q < k_nb; ++q)
        if (reject[2 * q + 1] == j) return true;
      for (std::size_t q = 0; q < placed; ++q)
        if (out.pair_FP(i * n_FP + q, 1) == j) return true;
      return false;
    };
    for (std::size_t k = 0; k < n_FP; ++k) {
      std::int32_t j;
      do {
        j = static_cast<std::int32_t>(fp.uniform(bound));
      } while (taken(j, k));
      out.pair_FP(i * n_FP + k, 0) = static_cast<std::int32_t>(i);
      out.pair_FP(i * n_FP + k, 1) = j;
    }
  }, /*grain=*/64);
  return out;
}

Weights placement_weights(int) { return {1.0, 0.0, 1.0}; }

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
