// The estimator: parameter checks, derived pair counts, fits and stored pairs.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <tessel/model.hpp>
#include <tessel/tessel.hpp>

#include "pairs/count_messages.hpp"
#include "linalg/metric.hpp"
#include "system/progress_report.hpp"
#include "fit/run_driver.hpp"
#include "pairs/pair_pipeline.hpp"
#include "model/transform.hpp"
#include "system/verbose_line.hpp"

namespace tessel {

namespace {

// Written by every estimator construction, read by every seeded step. The
// most recently constructed estimator therefore decides for the whole process.
std::optional<std::int64_t> process_random_state;

// The Hamming warning is shown for the first such construction only.
std::atomic<bool> hamming_warned{false};

using detail::say;

std::string text(bool b) { return b ? "True" : "False"; }

// Rounds a pair count to the nearest integer, halves to even (the default
// rounding mode of std::nearbyint), refusing what no int can hold.
int round_count(double x, const char* what) {
  const double r = std::nearbyint(x);
  if (!(r >= std::numeric_limits<int>::min() && r <= std::numeric_limits<int>::max())) {
    throw std::invalid_argument(std::string("The number of ") + what + " is not a usable count: " +
                                format_double(x));
  }
  return static_cast<int>(r);
}

}  // namespace

std::optional<std::int64_t> global_random_state() { return process_random_state; }

void check_enough_rows(const Params& params, std::size_t n) {
  const int k = params.n_neighbors.value_or(10);
  const double further = std::nearbyint(static_cast<double>(k) * params.FP_ratio);
  if (k < 1 || !(further >= 1 && further <= std::numeric_limits<int>::max())) return;
  detail::check_enough_points(n, k, static_cast<int>(further));
}

Tessel::Tessel(const Params& p)
    : n_dims(p.n_dims),
      n_neighbors(p.n_neighbors),
      MN_ratio(p.MN_ratio),
      FP_ratio(p.FP_ratio),
      pair_neighbors(p.pair_neighbors),
      pair_MN(p.pair_MN),
      pair_FP(p.pair_FP),
      distance(p.distance),
      lr(p.lr),
      num_iters(p.num_iters),
      verbose(p.verbose),
      apply_pca(p.apply_pca),
      intermediate(p.intermediate),
      random_state(p.random_state.value_or(0)),
      lower_default_counts(p.lower_default_counts) {
  // The random state is replaced before the checks below, so a construction
  // that fails has already changed it.
  process_random_state = p.random_state;
  if (p.random_state) {
    say(verbose, "Warning: random state is set to " + std::to_string(*p.random_state));
  } else {
    say(verbose, "Warning: random state is removed");
  }
  if (n_dims < 2) throw std::invalid_argument("The number of projection dimensions must be at least 2");
  // A NaN rate would pass "lr <= 0" and turn the whole layout into NaN.
  if (!(lr > 0)) throw std::invalid_argument("The learning rate must be larger than 0");
  if (detail::find_metric(distance) == detail::Metric::hamming && apply_pca && !hamming_warned.exchange(true)) {
    emit_message(MessageKind::warning, "apply_pca = True for Hamming distance.");
  }
  if (!apply_pca) {
    emit_message(MessageKind::info,
                 "Warning: running ANNOY Indexing on high-dimensional data. Nearest-neighbor search may be slow!");
  }
}

void Tessel::derive_counts(std::size_t n) {
  if (n == 0) throw std::invalid_argument("The sample size must be larger than 0");
  const bool default_neighbors = !n_neighbors || *n_neighbors == Params{}.n_neighbors;
  if (!n_neighbors) {
    n_neighbors = n <= 10000 ? 10 : round_count(10.0 + 15.0 * (std::log10(static_cast<double>(n)) - 4.0),
                                                "nearest neighbors");
  }
  n_MN = round_count(*n_neighbors * MN_ratio, "MN pairs (n_neighbors * MN_ratio)");
  n_FP = round_count(*n_neighbors * FP_ratio, "further points (n_neighbors * FP_ratio)");
  detail::check_count(*n_neighbors, 1, detail::neighbors_count, detail::CountCheck::estimator);
  detail::check_count(n_FP, 1, detail::FP_count, detail::CountCheck::estimator);
  // A negative count would ask the samplers for a negative number of pairs.
  detail::check_count(n_MN, 0, detail::MN_count, detail::CountCheck::estimator);
  if (lower_default_counts && default_neighbors && !pair_neighbors) lower_counts_to_rows(n);
}

// The neighbour search needs n >= max(7, n_neighbors + n_FP): each point's
// further partners are drawn from the points that are not its neighbours.
// Smaller counts are tried from the default down, the ratios kept, so that
// a refit of the same table derives the same counts again.
void Tessel::lower_counts_to_rows(std::size_t n) {
  static constexpr std::size_t fewest = 7;
  auto fits = [n](int neighbors, int further) {
    return n >= std::max<std::size_t>(fewest, static_cast<std::size_t>(neighbors) + static_cast<std::size_t>(further));
  };
  if (n < fewest || fits(*n_neighbors, n_FP)) return;
  for (int k = *n_neighbors - 1; k >= 1; --k) {
    const int mn = static_cast<int>(std::nearbyint(k * MN_ratio));
    const int fp = static_cast<int>(std::nearbyint(k * FP_ratio));
    if (fp < 1 || mn < 0 || !fits(k, fp)) continue;
    const int given_neighbors = *n_neighbors, given_MN = n_MN, given_FP = n_FP;
    n_neighbors = k;
    n_MN = mn;
    n_FP = fp;
    emit_message(MessageKind::warning,
                 "Only " + std::to_string(n) + " points, too few for the default " + std::to_string(given_neighbors) +
                     " neighbours, " + std::to_string(given_MN) + " MN pairs and " + std::to_string(given_FP) +
                     " further points per point: using n_neighbors=" + std::to_string(k) +
                     ", n_MN=" + std::to_string(mn) + ", n_FP=" + std::to_string(fp));
    return;
  }
}

std::string Tessel::summary() const {
  const std::optional<std::int64_t> state = global_random_state();
  return "Tessel(n_neighbors=" + (n_neighbors ? std::to_string(*n_neighbors) : std::string("None")) +
         ", n_MN=" + std::to_string(n_MN) + ", n_FP=" + std::to_string(n_FP) + ", distance=" + distance +
         ", lr=" + format_double(lr) + ", n_iters=" + std::to_string(num_iters) + ", apply_pca=" + text(apply_pca) +
         ", opt_method='adam', verbose=" + text(verbose) + ", intermediate=" + text(intermediate) +
         ", seed=" + (state ? std::to_string(*state) : std::string("None")) + ")";
}

Tessel& Tessel::fit_copy(FloatMatrix X, const Init& init, bool save_pairs) {
  derive_counts(X.rows());
  say(verbose, summary());
  // The results are replaced only once the run has finished, so a run that
  // fails or is stopped from the progress callback leaves the previous ones.
  RunResult run = detail::run_embedding(X, n_dims, *n_neighbors, n_MN, n_FP, pair_neighbors, pair_MN, pair_FP,
                                        distance, lr, num_iters, init, apply_pca, verbose, intermediate, random_state,
                                        progress, /*keep_pairs=*/save_pairs, /*release_rows=*/!keep_model);
  embedding_ = std::move(run.embedding);
  intermediate_states = std::move(run.intermediate_states);
  if (keep_model) {
    store_model(std::move(X), std::move(run.preprocessing), std::move(run.local_scales));
  } else {
    model_.reset();
    placement_.reset();
  }
  if (save_pairs) {
    pair_neighbors = std::move(run.pair_neighbors);
    pair_MN = std::move(run.pair_MN);
    pair_FP = std::move(run.pair_FP);
  }
  return *this;
}

// X as the run left it (prepared, reduced, or as given when the pairs were
// given or stored) is kept for placing new rows; it was alive for the whole
// run anyway, so keeping it costs no extra peak memory.
void Tessel::store_model(FloatMatrix prepared, Preprocessing preprocessing, std::vector<float> local_scales) {
  Model m;
  m.n_dims = n_dims;
  m.n_neighbors = *n_neighbors;
  m.n_MN = n_MN;
  m.n_FP = n_FP;
  m.MN_ratio = MN_ratio;
  m.FP_ratio = FP_ratio;
  m.distance = distance;
  m.lr = lr;
  m.num_iters = num_iters;
  m.apply_pca = apply_pca;
  m.random_state = global_random_state();
  m.preprocessing = std::move(preprocessing);
  m.rows = std::move(prepared);
  m.local_scales = std::move(local_scales);
  m.embedding = embedding_;
  model_ = std::move(m);
  placement_.reset();
}

namespace {

const Model& fitted(const std::optional<Model>& model) {
  if (!model) throw std::logic_error("There is no fitted model to save: fit the estimator first");
  return *model;
}

Tessel from_model(Model model) {
  Params p;
  p.n_dims = model.n_dims;
  p.n_neighbors = model.n_neighbors;
  p.MN_ratio = model.MN_ratio;
  p.FP_ratio = model.FP_ratio;
  p.distance = model.distance;
  p.lr = model.lr;
  p.num_iters = model.num_iters;
  p.apply_pca = model.apply_pca;
  p.random_state = model.random_state;
  Tessel estimator(p);
  estimator.n_MN = model.n_MN;
  estimator.n_FP = model.n_FP;
  estimator.embedding_ = model.embedding;
  estimator.model_ = std::move(model);
  return estimator;
}

}  // namespace

void Tessel::save(const std::string& path) const { save_model(fitted(model_), path); }

std::vector<std::uint8_t> Tessel::save_to_bytes() const { return model_to_bytes(fitted(model_)); }

Tessel Tessel::load(const std::string& path) { return from_model(load_model(path)); }

Tessel Tessel::load_from_bytes(std::span<const std::uint8_t> bytes) { return from_model(model_from_bytes(bytes)); }

PlacementCacheHandle::PlacementCacheHandle() : cache_(std::make_unique<detail::PlacementCache>()) {}
PlacementCacheHandle::PlacementCacheHandle(const PlacementCacheHandle&) : PlacementCacheHandle() {}
PlacementCacheHandle::PlacementCacheHandle(PlacementCacheHandle&&) noexcept = default;
PlacementCacheHandle& PlacementCacheHandle::operator=(const PlacementCacheHandle&) {
  reset();
  return *this;
}
PlacementCacheHandle& PlacementCacheHandle::operator=(PlacementCacheHandle&&) noexcept = default;
PlacementCacheHandle::~PlacementCacheHandle() = default;

// A moved-from handle has no cache; an estimator moved from is only assigned
// to or destroyed, never used to transform.
detail::PlacementCache& PlacementCacheHandle::get() const {
  if (!cache_) throw std::logic_error("This estimator was moved from");
  return *cache_;
}

void PlacementCacheHandle::reset() { cache_ = std::make_unique<detail::PlacementCache>(); }

FloatMatrix Tessel::transform_blocks(std::size_t rows, std::size_t cols,
                                     const std::function<void(std::size_t, std::size_t, FloatMatrix&)>& fill) const {
  if (!model_) {
    throw std::logic_error("There is no fitted map to place rows on: fit the estimator or load a model first");
  }
  const Model& model = *model_;
  if (cols != model.preprocessing.input_cols) {
    throw std::invalid_argument("The rows have " + std::to_string(cols) + " columns; the fitted data had " +
                                std::to_string(model.preprocessing.input_cols));
  }
  const detail::ProgressScope reporting(progress);
  detail::report_progress("neighbors", 0.0);
  std::shared_ptr<const detail::PlacementIndex> index;
  {
    detail::PlacementCache& cache = placement_.get();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    if (!cache.index || cache.rows != model.rows.data() || cache.embedding != model.embedding.data() ||
        cache.n != model.rows.rows()) {
      cache.index.reset();
      cache.index = std::make_shared<const detail::PlacementIndex>(detail::build_placement_index(model));
      cache.rows = model.rows.data();
      cache.embedding = model.embedding.data();
      cache.n = model.rows.rows();
    }
    index = cache.index;
  }
  return detail::transform_rows(model, *index, rows, cols, fill, detail::placement_base(model));
}

Tessel& Tessel::sample_pairs_copy(FloatMatrix X) {
  say(verbose, "sampling pairs");
  derive_counts(X.rows());
  preprocess(X, distance, apply_pca, random_state, verbose, /*from_sample_pairs=*/true);
  Pairs pairs = generate_pair(X, *n_neighbors, n_MN, n_FP, distance, verbose);
  pair_neighbors = std::move(pairs.pair_neighbors);
  pair_MN = std::move(pairs.pair_MN);
  pair_FP = std::move(pairs.pair_FP);
  say(verbose, "sampled pairs");
  return *this;
}

Tessel& Tessel::del_pairs() {
  pair_neighbors.reset();
  pair_MN.reset();
  pair_FP.reset();
  return *this;
}

}  // namespace tessel
