// The neighbour side of placing new rows on a fitted map: the new rows are
// prepared with the fit's own record, searched among the fitted rows, and
// their neighbours chosen by the same scaled distance as a fit's.
#include "model/transform.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "index/annoy_index.hpp"
#include "linalg/metric.hpp"
#include "pairs/nan_first.hpp"
#include "system/parallel.hpp"

namespace tessel::detail {

namespace {

// The local scale reads the 6th candidate, so never fewer than 6.
int candidate_count(const Model& model, int extra) {
  const auto n = static_cast<std::int64_t>(model.rows.rows());
  const std::int64_t wanted = std::max<std::int64_t>(std::int64_t{model.n_neighbors} + std::max(extra, 0), 6);
  return static_cast<int>(std::min<std::int64_t>(wanted, n));
}

}  // namespace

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

}  // namespace tessel::detail
