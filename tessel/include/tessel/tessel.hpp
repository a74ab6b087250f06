// Tessel: pair-based 2-D layouts of measured points.
//
// The estimator `Tessel` holds the parameters of an embedding, builds or reuses
// the neighbour, MN (moderately near) and further pairs, and runs 450
// iterations of Adam over a single-precision layout. The run function
// `tessel::tessel` is public too, and so are the reference kernels it is made
// of (<tessel/kernels.hpp>), so a run can be taken apart and tested in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <tessel/errors.hpp>
#include <tessel/kernels.hpp>
#include <tessel/matrix.hpp>
#include <tessel/messages.hpp>
#include <tessel/progress.hpp>
#include <tessel/model.hpp>

namespace tessel {

inline constexpr const char* version = "0.5.4";

// Initial layout: absent (same as "pca"), "pca", "random", or an n x n_dims matrix.
using Init = std::variant<std::monostate, std::string, FloatMatrix>;

// Constructor parameters, in their positional order. The construction checks
// n_dims and lr; the pair counts are checked at the first fit, when n is known.
struct Params {
  // Layout width, 2 or more (checked at construction). Each extra column costs
  // one more coordinate per point in every iteration; the PCA start needs
  // n_dims <= the data's columns (or the reduced data's components).
  int n_dims = 2;
  // Neighbour pairs per point, 1 or more; a fit needs n >= max(7,
  // n_neighbors + n_FP) points. Larger values attract each point to more of
  // its neighbourhood, and cost a search of n_neighbors + 50 candidates per
  // point and more pair terms in every iteration. nullopt: chosen from n at
  // the first fit, 10 up to 10,000 points, then 10 + 15 (log10 n - 4), rounded.
  std::optional<int> n_neighbors = 10;
  // MN pairs per neighbour pair: n_MN = round(n_neighbors * MN_ratio), half to
  // even; finite and giving n_MN >= 0 (0 means no MN pairs). Larger values
  // give more MN pairs, so a stronger pull between moderately near points
  // while the schedule weighs them (the first 200 iterations).
  double MN_ratio = 0.5;
  // Further pairs per neighbour pair: n_FP = round(n_neighbors * FP_ratio);
  // finite and giving n_FP >= 1. Larger values give more further pairs, so a
  // stronger push apart between unrelated points, at one more pair term each
  // per iteration.
  double FP_ratio = 2.0;
  // Caller-given or stored pairs, each an (n * per-point count) x 2 array
  // grouped by point. Neighbour pairs alone skip the preprocessing and the
  // search, and the MN and further pairs are sampled; all three are used as
  // they are; neighbour pairs with only one of the others are refused, and
  // MN or further pairs without neighbour pairs are not used.
  std::optional<PairArray> pair_neighbors;
  std::optional<PairArray> pair_MN;
  std::optional<PairArray> pair_FP;
  // "euclidean", "manhattan", "angular" or "hamming"; any other name raises
  // tessel::not_supported when pairs are built.
  std::string distance = "euclidean";
  // Adam learning rate, > 0 and not NaN (checked at construction). Adam's step
  // per coordinate is about lr, so larger values move the points further per
  // iteration.
  double lr = 1.0;
  // Optimisation iterations; 0 or less keeps the initial layout. The weight
  // schedule changes at iterations 100 and 200, so fewer than 200 stops inside
  // the MN phases; more than 450 only refines the last phase.
  int num_iters = 450;
  bool verbose = false;     // progress messages on standard output
  bool apply_pca = true;    // reduce data of more than 100 columns to 100 components
  bool intermediate = false;  // keep 13 snapshots of the layout (see snapshot_checkpoints)
  // Seed of every random step; any 64-bit value. nullopt: unseeded, results
  // vary from run to run. Seeds r and r + 1 share most draws.
  std::optional<std::int64_t> random_state;
  // For callers whose users rarely choose the pair counts (the Python and R
  // packages), off for the command-line tool. On: when the pairs are to be
  // found and n_neighbors is at its default (10, or absent), a table with
  // fewer rows than max(7, n_neighbors + n_FP) gets the largest neighbour
  // count below it whose MN and further counts (from the same ratios) the rows
  // allow, instead of a refusal; one warning line names the counts used, and
  // n_neighbors keeps the lowered count, as it keeps a chosen one. Any other
  // neighbour count, and a table too small for any count (fewer than 7 rows),
  // is refused as when off.
  bool lower_default_counts = false;
};

// Refuses (std::invalid_argument, in the words of the fit's own refusal) a
// row count too small for a fit that finds its own pairs with `params`:
// fewer than max(7, n_neighbors + n_FP), n_neighbors taken as 10 when it is
// to be chosen from n (the count chosen for small tables). A caller reading a
// table can refuse a short one before any preparation. Counts the fit itself
// refuses are left to it.
void check_enough_rows(const Params& params, std::size_t n);

namespace detail {
struct PlacementCache;
}

// The placement index of an estimator's model, built by the first transform
// (internal). A copy of an estimator starts without one and builds its own;
// fit and load start over.
class PlacementCacheHandle {
 public:
  PlacementCacheHandle();
  PlacementCacheHandle(const PlacementCacheHandle&);
  PlacementCacheHandle(PlacementCacheHandle&&) noexcept;
  PlacementCacheHandle& operator=(const PlacementCacheHandle&);
  PlacementCacheHandle& operator=(PlacementCacheHandle&&) noexcept;
  ~PlacementCacheHandle();
  detail::PlacementCache& get() const;
  void reset();

 private:
  std::unique_ptr<detail::PlacementCache> cache_;
};

// The process-wide random state, as the most recent estimator construction left it.
std::optional<std::int64_t> global_random_state();

class Tessel {
 public:
  // Stores the parameters, sets the process-wide random state, then checks
  // n_dims and lr (std::invalid_argument with a message).
  explicit Tessel(const Params& params = {});

  int n_dims;
  std::optional<int> n_neighbors;
  double MN_ratio;
  double FP_ratio;
  std::optional<PairArray> pair_neighbors;
  std::optional<PairArray> pair_MN;
  std::optional<PairArray> pair_FP;
  std::string distance;
  double lr;
  int num_iters;
  bool verbose;
  bool apply_pca;
  bool intermediate;
  std::int64_t random_state;  // the given seed, or 0
  bool lower_default_counts;

  int n_MN = 0;
  int n_FP = 0;
  FloatMatrix embedding_;
  std::optional<Snapshots> intermediate_states;
  // Set by fit (and load): what placing new rows on the fitted map needs.
  std::optional<Model> model_;

  // Told how far a fit has got; throwing from it stops the fit (see
  // ProgressCallback). Not a parameter: it never changes a result.
  ProgressCallback progress;
  // Whether a fit keeps its model (model_: the prepared rows and what else
  // placing new rows and saving need). Off, a fit yields its layout only,
  // lets the rows go as soon as it is done with them and so needs less memory
  // (about the size of the single-precision data); model_ is then empty, and
  // transform and save refuse as before any fit. Not a parameter: the layout
  // is the same either way.
  bool keep_model = true;

  // Embeds X (n x d, any arithmetic type; a single-precision copy is used).
  // With save_pairs the pairs the run used are stored for later fits.
  template <class T>
  Tessel& fit(const Matrix<T>& X, const Init& init = {}, bool save_pairs = true) {
    return fit_copy(to_float(X), init, save_pairs);
  }

  // The same fit on the caller's single-precision matrix without a copy: X is
  // taken over, prepared in place and kept as the model's fitted rows (in
  // model_), so the caller's matrix is left empty. On a failed fit X is lost
  // too; the estimator keeps its previous state.
  Tessel& fit(FloatMatrix&& X, const Init& init = {}, bool save_pairs = true) {
    return fit_copy(std::move(X), init, save_pairs);
  }

  // Places the rows of X (n_new x the fitted data's columns, any arithmetic
  // type) on the fitted map and returns their n_new x n_dims layout; the
  // fitted layout (embedding_, model_) does not move. Each row is prepared
  // with the fit's recorded preparation, starts at the mean layout position of
  // its n_neighbors nearest fitted rows (by the fit's scaled distance among
  // n_neighbors + 30 candidates), and is
  // then moved for 50 Adam iterations, alone, by its neighbour, MN and further
  // pairs to fitted rows under the weights of the fit's last phase. Rows are
  // handled in blocks of 65,536, so the memory used beyond the model is about
  // one block's worth plus the result.
  //
  // A seeded model places a row on the same spot whatever the thread count,
  // the other rows of the call, or how the rows are split over calls; two
  // rows with the same values land on the same spot. A model fitted unseeded
  // draws new partners on every call.
  //
  // Works after fit or load (std::logic_error before). The search index over
  // the fitted rows comes with a loaded model file, or is otherwise built by
  // the first transform of a model, and is reused; any
  // number of threads may transform with one estimator at the same time, but
  // not while it is being fitted. Reports "neighbors" and "optimize" through
  // `progress` (one report of each per block). Refuses (std::invalid_argument)
  // X with another number of columns than the fitted data, or (unless the
  // fit used the rows as given) with a value that is not finite, naming its
  // row and column counted from 1.
  template <class T>
  FloatMatrix transform(const Matrix<T>& X) const {
    return transform_blocks(X.rows(), X.cols(), [&X](std::size_t begin, std::size_t end, FloatMatrix& block) {
      const T* src = X.data() + begin * X.cols();
      float* dst = block.data();
      for (std::size_t k = 0, e = (end - begin) * X.cols(); k < e; ++k) dst[k] = static_cast<float>(src[k]);
    });
  }

  // fit, then the snapshots when `intermediate` is on, otherwise the layout.
  template <class T>
  std::variant<FloatMatrix, Snapshots> fit_transform(const Matrix<T>& X, const Init& init = {},
                                                     bool save_pairs = true) {
    fit(X, init, save_pairs);
    if (intermediate) return *intermediate_states;
    return embedding_;
  }

  // fit, then the final layout whatever `intermediate` says.
  template <class T>
  FloatMatrix embed(const Matrix<T>& X, const Init& init = {}, bool save_pairs = true) {
    fit(X, init, save_pairs);
    return embedding_;
  }

  // Builds and stores the three pair arrays for X without optimising.
  template <class T>
  Tessel& sample_pairs(const Matrix<T>& X) {
    return sample_pairs_copy(to_float(X));
  }

  // Forgets the stored pairs; the next fit builds all pairs anew.
  Tessel& del_pairs();

  // The summary line printed by a verbose fit.
  std::string summary() const;

  // Writes the fitted model to `path` (see save_model); std::logic_error
  // before any fit.
  void save(const std::string& path) const;
  // The fitted model as bytes (see model_to_bytes), e.g. for pickling.
  std::vector<std::uint8_t> save_to_bytes() const;
  // An estimator holding a saved model: its parameters, its layout in
  // embedding_ and the model in model_, without stored pairs. Like every
  // construction it sets the process-wide random state, here to the one the
  // model was fitted with.
  static Tessel load(const std::string& path);
  static Tessel load_from_bytes(std::span<const std::uint8_t> bytes);

 private:
  Tessel& fit_copy(FloatMatrix X, const Init& init, bool save_pairs);
  Tessel& sample_pairs_copy(FloatMatrix X);
  void derive_counts(std::size_t n);
  void lower_counts_to_rows(std::size_t n);
  void store_model(FloatMatrix prepared, Preprocessing preprocessing, std::vector<float> local_scales);
  FloatMatrix transform_blocks(std::size_t rows, std::size_t cols,
                               const std::function<void(std::size_t, std::size_t, FloatMatrix&)>& fill) const;

  PlacementCacheHandle placement_;
};

// ---------------------------------------------------------------------------
// Run driver

struct RunResult {
  FloatMatrix embedding;
  std::optional<Snapshots> intermediate_states;
  PairArray pair_neighbors, pair_MN, pair_FP;
  // What the run did to X before the neighbour search (kind `none` when it
  // did not search), and the local scales of the points when it searched.
  Preprocessing preprocessing;
  std::vector<float> local_scales;
};

// One embedding run. X is preprocessed in place on the find-pairs path; `seed`
// seeds only the truncated SVD of wide data. `progress`, when set, is told how
// far the run has got and may stop it by throwing.
RunResult tessel(FloatMatrix& X, int n_dims, int n_neighbors, int n_MN, int n_FP,
                 std::optional<PairArray> pair_neighbors, std::optional<PairArray> pair_MN,
                 std::optional<PairArray> pair_FP, const std::string& distance, double lr,
                 int num_iters, const Init& Yinit, bool apply_pca, bool verbose, bool intermediate,
                 std::int64_t seed = 0, const ProgressCallback& progress = {});

// Iterations after which a snapshot is kept (slot k = checkpoint k).
inline constexpr int snapshot_checkpoints[13] = {0, 10, 30, 60, 100, 120, 140, 170, 200, 250, 300, 350, 450};

}  // namespace tessel

#include <tessel/number_text.hpp>
#include <tessel/threads.hpp>
#include <tessel/random.hpp>
#include <tessel/row_sample.hpp>
