// One embedding run: pair source, initial layout, then the three-phase
// optimisation schedule with optional snapshots.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <tessel/tessel.hpp>

#include "pairs/count_messages.hpp"
#include "optimize/kernels.hpp"
#include "pairs/pair_pipeline.hpp"
#include "optimize/optimizer.hpp"
#include "system/parallel.hpp"
#include "fit/preprocess.hpp"
#include "system/progress_report.hpp"
#include "fit/run_driver.hpp"
#include "system/verbose_line.hpp"

namespace tessel {

namespace {

using detail::say;

using detail::shape_text;

// Refuses a bad initial layout before any pair is built, so a typo does not
// cost a neighbour search.
void check_init(const Init& Yinit, std::size_t n, int n_dims) {
  if (const auto* text = std::get_if<std::string>(&Yinit)) {
    if (*text != "pca" && *text != "random") {
      throw std::invalid_argument("Yinit must be \"pca\", \"random\" or an n x n_dims matrix, got the text \"" +
                                  *text + "\"");
    }
  } else if (const auto* given = std::get_if<FloatMatrix>(&Yinit)) {
    if (given->rows() != n || given->cols() != static_cast<std::size_t>(n_dims)) {
      throw std::invalid_argument("Yinit must be " + shape_text(n, static_cast<std::size_t>(n_dims)) +
                                  " (n points x n_dims), got " + shape_text(given->rows(), given->cols()));
    }
  }
}

FloatMatrix scaled(const FloatMatrix& scores, std::size_t n, std::size_t dims, double factor) {
  FloatMatrix Y(n, dims);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < dims; ++k) Y(i, k) = static_cast<float>(factor * static_cast<double>(scores(i, k)));
  return Y;
}

// Each column centred and divided by its population standard deviation (a
// constant column only centred), then shrunk to 1e-4.
FloatMatrix standardised(const FloatMatrix& given) {
  const std::size_t n = given.rows(), dims = given.cols();
  FloatMatrix Y(n, dims);
  for (std::size_t k = 0; k < dims; ++k) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += given(i, k);
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double c = given(i, k) - mean;
      ss += c * c;
    }
    const double sd = std::sqrt(ss / static_cast<double>(n));
    for (std::size_t i = 0; i < n; ++i) {
      double z = given(i, k) - mean;
      if (sd > 0.0) z /= sd;
      Y(i, k) = static_cast<float>(0.0001 * z);
    }
  }
  return Y;
}

FloatMatrix initial_layout(const FloatMatrix& X, int n_dims, const Init& Yinit, bool pca_solution) {
  const std::size_t n = X.rows();
  const auto dims = static_cast<std::size_t>(n_dims);
  if (const auto* given = std::get_if<FloatMatrix>(&Yinit)) return standardised(*given);
  const auto* text = std::get_if<std::string>(&Yinit);
  if (text != nullptr && *text == "random") {
    const std::optional<std::int64_t> state = global_random_state();
    Rng seeded(state ? static_cast<std::uint64_t>(*state) : 0);
    Rng& rng = state ? seeded : thread_rng();
    FloatMatrix Y(n, dims);
    for (float& value : Y.values()) value = static_cast<float>(0.0001 * rng.normal());
    return Y;
  }
  if (pca_solution) {
    // X already holds the component scores of the reduction.
    if (dims > X.cols()) {
      throw std::invalid_argument("n_dims = " + std::to_string(n_dims) + " exceeds the " +
                                  std::to_string(X.cols()) + " components of the reduced data");
    }
    return scaled(X, n, dims, 0.01);
  }
  return scaled(pca_scores(X, n_dims, global_random_state()), n, dims, 0.01);
}

}  // namespace

Weights schedule_weights(int itr) {
  if (itr < 100) {
    const double f = itr / 100.0;
    return {2.0, (1.0 - f) * 1000.0 + f * 3.0, 1.0};
  }
  if (itr < 200) return {3.0, 3.0, 1.0};
  return {1.0, 0.0, 1.0};
}

RunResult tessel(FloatMatrix& X, int n_dims, int n_neighbors, int n_MN, int n_FP,
                 std::optional<PairArray> pair_neighbors, std::optional<PairArray> pair_MN,
                 std::optional<PairArray> pair_FP, const std::string& distance, double lr, int num_iters,
                 const Init& Yinit, bool apply_pca, bool verbose, bool intermediate, std::int64_t seed,
                 const ProgressCallback& progress) {
  return detail::run_embedding(X, n_dims, n_neighbors, n_MN, n_FP, std::move(pair_neighbors), std::move(pair_MN),
                               std::move(pair_FP), distance, lr, num_iters, Yinit, apply_pca, verbose, intermediate,
                               seed, progress, /*keep_pairs=*/true);
}

namespace detail {

RunResult run_embedding(FloatMatrix& X, int n_dims, int n_neighbors, int n_MN, int n_FP,
                        std::optional<PairArray> pair_neighbors, std::optional<PairArray> pair_MN,
                        std::optional<PairArray> pair_FP, const std::string& distance, double lr, int num_iters,
                        const Init& Yinit, bool apply_pca, bool verbose, bool intermediate, std::int64_t seed,
                        const ProgressCallback& progress, bool keep_pairs, bool release_rows) {
  const auto start = std::chrono::steady_clock::now();
  const detail::ProgressScope reporting(progress);
  const std::size_t n = X.rows();
  if (n_dims < 1) throw std::invalid_argument("n_dims must be at least 1, got " + std::to_string(n_dims));
  check_init(Yinit, n, n_dims);

  std::optional<Snapshots> snapshots;
  // Slots a short run never reaches stay zero-filled at full size, so every
  // slot has the layout's shape.
  if (intermediate) snapshots.emplace(std::size(snapshot_checkpoints), FloatMatrix(n, static_cast<std::size_t>(n_dims)));

  RunResult out;
  std::optional<FloatMatrix> start_layout;
  if (!pair_neighbors) {
    // Known from the row count alone: refused before any preparation.
    detail::check_pair_counts(X, n_neighbors, n_MN, n_FP);
    say(verbose, "Finding pairs");
    detail::report_progress("preprocess", 0.0);
    out.preprocessing = detail::preprocess_recorded(X, distance, apply_pca, seed, verbose);
    const bool pca_solution = out.preprocessing.kind == Preprocessing::Kind::reduce;
    detail::report_progress("preprocess", 1.0);
    // The starting layout needs only the prepared rows and its own seed, so it
    // is taken now: the pair builder may then let the rows go for good.
    start_layout = initial_layout(X, n_dims, Yinit, pca_solution);
    // generate_pair reports the neighbour phase and the pair phase (MN and
    // further sampling) itself.
    Pairs pairs = detail::generate_pair_releasing(X, release_rows ? &X : nullptr, n_neighbors, n_MN, n_FP, distance,
                                                  verbose);
    out.pair_neighbors = std::move(pairs.pair_neighbors);
    out.pair_MN = std::move(pairs.pair_MN);
    out.pair_FP = std::move(pairs.pair_FP);
    out.local_scales = std::move(pairs.local_scales);
    say(verbose, "Pairs sampled successfully.");
  } else if (!pair_MN && !pair_FP) {
    out.preprocessing.input_cols = X.cols();
    say(verbose, "Using user provided nearest neighbor pairs.");
    if (static_cast<std::int64_t>(pair_neighbors->rows()) != static_cast<std::int64_t>(n) * n_neighbors ||
        pair_neighbors->cols() != 2) {
      emit_message(MessageKind::info, "The shape of the user provided nearest neighbor pairs is incorrect.");
      throw std::invalid_argument("");
    }
    // The samplers index the data with these pairs, so they are checked first.
    detail::check_pairs(*pair_neighbors, "pair_neighbors", n);
    detail::report_progress("pairs", 0.0);
    Pairs pairs = generate_pair_no_neighbors(X, n_neighbors, n_MN, n_FP, *pair_neighbors, distance, verbose);
    detail::report_progress("pairs", 1.0);
    out.pair_neighbors = std::move(pairs.pair_neighbors);
    out.pair_MN = std::move(pairs.pair_MN);
    out.pair_FP = std::move(pairs.pair_FP);
    say(verbose, "Pairs sampled successfully.");
  } else {
    say(verbose, "Using stored pairs.");
    out.preprocessing.input_cols = X.cols();
    if (!pair_MN || !pair_FP) {
      throw std::invalid_argument(std::string("Stored pairs need pair_MN and pair_FP together with pair_neighbors; ") +
                                  (pair_MN ? "pair_FP" : "pair_MN") + " is absent");
    }
    out.pair_neighbors = std::move(*pair_neighbors);
    out.pair_MN = std::move(*pair_MN);
    out.pair_FP = std::move(*pair_FP);
  }
  detail::check_pairs(out.pair_neighbors, "pair_neighbors", n);
  detail::check_pairs(out.pair_MN, "pair_MN", n);
  detail::check_pairs(out.pair_FP, "pair_FP", n);

  FloatMatrix Y = start_layout ? std::move(*start_layout) : initial_layout(X, n_dims, Yinit, /*pca_solution=*/false);
  start_layout.reset();
  if (release_rows) X = FloatMatrix();
  std::size_t next_slot = 1;
  if (snapshots) (*snapshots)[0] = Y;

  if (num_iters > 0) {
    detail::report_progress("optimize", 0.0);
    detail::OptimizerOptions options;
    options.lr = static_cast<float>(lr);
    // The loop works from its own lists; arrays nobody reads again are
    // handed over and let go one by one as those lists are built, so that
    // they never sit beside all of them.
    const bool hand_over = !keep_pairs && !verbose;
    detail::LayoutOptimizer optimizer =
        hand_over ? detail::LayoutOptimizer(Y, std::move(out.pair_neighbors), std::move(out.pair_MN),
                                            std::move(out.pair_FP), options)
                  : detail::LayoutOptimizer(Y, out.pair_neighbors, out.pair_MN, out.pair_FP, options);
    // The loss is printed by the public kernel's rule, computed only where it
    // is printed: at the start and before every tenth update.
    auto loss_at = [&](int itr) {
      const Weights w = schedule_weights(itr);
      return detail::exact_loss(optimizer.layout(), out.pair_neighbors, out.pair_MN, out.pair_FP,
                                static_cast<float>(w.w_neighbors), static_cast<float>(w.w_MN),
                                static_cast<float>(w.w_FP));
    };
    const bool reporting_progress = static_cast<bool>(progress);
    // Progress goes out every 10 iterations and at every tenth of the run.
    auto milestone = [&](int done) {
      return done % 10 == 0 || (10LL * done) / num_iters != (10LL * (done - 1)) / num_iters;
    };
    float C = 0.0f;
    for (int itr = 0; itr < num_iters;) {
      const bool with_loss = verbose && (itr == 0 || (itr + 1) % 10 == 0);
      if (with_loss) C = loss_at(itr);
      if (verbose && itr == 0) emit_message(MessageKind::info, "Initial Loss: " + format_double(static_cast<double>(C)));
      // Run to the next point where something is printed, kept or reported;
      // with a progress callback, one iteration at a time, so that a slow
      // iteration still lets a cancel through promptly.
      // (Counted in 64 bits: the next tenth may lie beyond the largest int.)
      std::int64_t next = (itr / 10 + 1) * std::int64_t{10};
      if (verbose) next = std::min<std::int64_t>(next, ((itr + 1) / 10) * std::int64_t{10} + 9);  // next loss printed
      if (snapshots && next_slot < snapshots->size()) next = std::min<std::int64_t>(next, snapshot_checkpoints[next_slot]);
      if (reporting_progress) next = itr + 1;
      const int stop = static_cast<int>(std::min<std::int64_t>(next, num_iters));
      optimizer.run(stop);
      if (with_loss && stop % 10 == 0) {  // stop == itr + 1: C is the loss before this update
        char line[400];  // room for %f of the largest double
        std::snprintf(line, sizeof line, "Iteration: %4d, Loss: %f", stop, static_cast<double>(C));
        emit_message(MessageKind::info, line);
      }
      itr = stop;
      if (snapshots && next_slot < snapshots->size() && itr == snapshot_checkpoints[next_slot]) {
        optimizer.copy_layout((*snapshots)[next_slot]);
        ++next_slot;
      }
      if (reporting_progress && (milestone(itr) || detail::progress_due())) {
        detail::report_progress("optimize", static_cast<double>(itr) / num_iters);
      }
    }
    optimizer.copy_layout(Y);
  }

  if (verbose) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    emit_message(MessageKind::info, "Elapsed time: " + format_duration(elapsed.count()));
  }
  out.embedding = std::move(Y);
  out.intermediate_states = std::move(snapshots);
  return out;
}

}  // namespace detail

}  // namespace tessel
