// The reference kernels of a run: the weight schedule, the preprocessing,
// the loss gradient and the Adam step, the distance metrics, the pair
// construction and the decompositions. Each is the definition the run
// function is checked against; the run itself (<tessel/tessel.hpp>) gathers
// the gradient in its own order, as described at tessel_grad.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tessel/errors.hpp>
#include <tessel/matrix.hpp>

namespace tessel {

// Weights of iteration `itr` of the three-phase schedule.
struct Weights {
  double w_neighbors, w_MN, w_FP;
};
Weights schedule_weights(int itr);

// Preprocessing of the find-pairs path, in place: min/max normalisation with
// column centring, or (more than 100 columns and apply_pca) the truncated SVD
// to 100 component scores seeded with `seed` (min(n, 100) scores when there
// are fewer than 100 points). Returns true when X was replaced by SVD scores.
// "hamming" data is left as it is. Refuses (std::invalid_argument) data with a
// not-a-number or infinite entry, naming its row and column counted from 1,
// and data whose entries are all equal.
bool preprocess(FloatMatrix& X, const std::string& distance, bool apply_pca, std::int64_t seed,
                bool verbose, bool from_sample_pairs = false);

// ---------------------------------------------------------------------------
// Loss, gradient and Adam

// Gradient of the weighted loss of layout Y (n x n_dims): with d = 1 + |yi - yj|^2,
// a neighbour pair adds w_neighbors * d / (10 + d), an MN pair w_MN * d / (10000 + d)
// and a further pair w_FP / (1 + d); the weights are 0 or more (the run's schedule
// uses 0 to 1000; a negative one is not refused but turns attraction into
// repulsion), a larger weight makes that kind of pair count for more.
// Pairs are rows (i, j) of points in [0, n); (i, i) adds nothing to the
// gradient. Refuses (std::invalid_argument) a layout with no columns, and a
// non-empty pair array without 2 columns or naming a point outside [0, n)
// (naming the array, the row and the point).
//
// Result: (n + 1) x n_dims, the last row carrying the
// total loss in its first entry. One sequential pass over the neighbour, MN
// and further pairs in that order, each in row order; every gradient entry and
// each kind's single-precision loss accumulator is rounded at every addition,
// and the loss is the single-precision sum of the three accumulators. The run
// loop sums the same terms per point in double precision instead (rounded
// once), so its layouts differ from kernels stepped by hand in the last bits.
FloatMatrix tessel_grad(const FloatMatrix& Y, const PairArray& pair_neighbors, const PairArray& pair_MN,
                        const PairArray& pair_FP, float w_neighbors, float w_MN, float w_FP);

// One Adam step on Y (n x dims), the first moment m and the second moment v
// (both n x dims) in place, from grad (at least n rows, dims columns: rows
// beyond n, such as tessel_grad's loss row, are never read). itr counts from 0
// and sets the bias correction; beta1 and beta2 are the moment decay rates,
// meant to lie in [0, 1) and not checked (the run uses 0.9 and 0.999); lr is
// the step size: larger values move further per step. Each point is updated
// on its own, so the result does not
// depend on the thread count. Refuses mismatched shapes (std::invalid_argument,
// naming the shapes).
void update_embedding_adam(FloatMatrix& Y, const FloatMatrix& grad, FloatMatrix& m, FloatMatrix& v,
                           float beta1, float beta2, float lr, std::int32_t itr);

// ---------------------------------------------------------------------------
// Distance metrics: 0 euclidean, 1 manhattan, 2 angular, 3 hamming.
//
// The kernels measure x1 against the first x1.size() values of x2, which must
// hold at least that many (not checked); terms are single precision, summed in
// double and rounded once. A not-a-number entry gives a not-a-number distance
// (except under hamming, where it simply differs).

// The code of a metric name; tessel::not_supported for any other name.
int distance_to_option(const std::string& distance = "euclidean");
// The distance of the metric with code 0 to 3; std::invalid_argument for
// another code.
float calculate_dist(std::span<const float> x1, std::span<const float> x2, int distance_index);
// Euclidean length of x.
float l2_norm(std::span<const float> x);
float euclid_dist(std::span<const float> x1, std::span<const float> x2);
float manhattan_dist(std::span<const float> x1, std::span<const float> x2);
// sqrt(2 - 2 cos(x1, x2)), from 0 to 2 up to rounding; a zero row is sqrt(2)
// from every row, and a row is at distance 0 (never not-a-number) from its copy.
float angular_dist(std::span<const float> x1, std::span<const float> x2);
// How many positions hold different values (+0 equals -0).
float hamming_dist(std::span<const float> x1, std::span<const float> x2);

// ---------------------------------------------------------------------------
// Pair construction

struct Pairs {
  PairArray pair_neighbors, pair_MN, pair_FP;
  // generate_pair: the local scale of every point, which selected the
  // neighbours (empty from generate_pair_no_neighbors).
  std::vector<float> local_scales;
};

// All three pair arrays for preprocessed data: approximate neighbour search,
// scaled-distance selection, then MN and further sampling. Seeded from the
// process-wide random state when it is set. Refuses, before the index is
// built, fewer than max(7, n_neighbors + n_FP) points and data with a
// not-a-number or infinite entry (std::invalid_argument).
// Counts: n_neighbors >= 1, n_MN >= 0, n_FP >= 1; fewer than 2^31 points. The
// index is searched for min(n_neighbors + 50, n - 1) candidates per point.
// Pair rows are grouped by point: point i's rows are i * count to i * count +
// count - 1, with i in column 0.
Pairs generate_pair(const FloatMatrix& X, int n_neighbors, int n_MN, int n_FP,
                    const std::string& distance = "euclidean", bool verbose = true);

// Scaled distances of the candidates: d(i, j)^2 / sig[i] / sig[j] for the
// n x k candidate distances and candidates (nbrs) and the n local scales sig.
// Refuses mismatched shapes and a candidate outside [0, n) (std::invalid_argument).
FloatMatrix scale_dist(const FloatMatrix& knn_distance, std::span<const float> sig, const PairArray& nbrs);
// For every point, the n_neighbors candidates with the smallest scaled
// distance (ties in candidate order, a not-a-number first): n * n_neighbors
// rows grouped by point. 1 <= n_neighbors <= k; refuses mismatched shapes.
PairArray sample_neighbors_pair(const FloatMatrix& X, const FloatMatrix& scaled_dist, const PairArray& nbrs,
                                int n_neighbors);

// n_MN MN pairs per point (n * n_MN rows grouped by point, n_MN >= 0): each
// partner is the second closest, by the metric with code `option` (0 to 3), of
// six points drawn uniformly (the point itself may be drawn). The plain
// variant draws from each thread's generator; the deterministic one seeds the
// draw of (i, jj) with random_state + i * n_MN + jj, so it repeats exactly on
// any thread count. Refuses a negative n_MN, a bad option, and more than 2^31 - 1
// points (std::invalid_argument).
PairArray sample_MN_pair(const FloatMatrix& X, int n_MN, int option = 0);
PairArray sample_MN_pair_deterministic(const FloatMatrix& X, int n_MN, std::int64_t random_state,
                                       int option = 0);
// n_samples distinct values from [0, maximum), none in reject_ind, drawn from
// the calling thread's generator. Refuses a negative n_samples and a request
// that the values left cannot fill (std::invalid_argument).
std::vector<std::int32_t> sample_FP(int n_samples, int maximum, std::span<const std::int32_t> reject_ind);
// n_FP further pairs per point (n * n_FP rows grouped by point, n_FP >= 1):
// distinct partners other than the point's neighbour partners, drawn
// uniformly. pair_neighbors must be the n * n_neighbors x 2 array grouped by
// point, every entry in [0, n), and leave every point at least n_FP partners.
// The deterministic variant seeds the draw of (i, k) with random_state +
// i * n_FP + k. Refuses a bad count or array (std::invalid_argument, naming
// the row or point at fault).
PairArray sample_FP_pair(const FloatMatrix& X, const PairArray& pair_neighbors, int n_neighbors, int n_FP);
PairArray sample_FP_pair_deterministic(const FloatMatrix& X, const PairArray& pair_neighbors, int n_neighbors,
                                       int n_FP, std::int64_t random_state);
// Caller-given neighbour pairs completed with MN and further pairs, seeded
// from the process-wide random state when it is set. Checks the metric name
// (tessel::not_supported), the counts and the array as sample_FP_pair does,
// all before the first draw.
Pairs generate_pair_no_neighbors(const FloatMatrix& X, int n_neighbors, int n_MN, int n_FP,
                                 const PairArray& pair_neighbors, const std::string& distance = "euclidean",
                                 bool verbose = true);

// ---------------------------------------------------------------------------
// Linear algebra used for preprocessing and the initial layout.

// Scores of the first k principal components of X (n x k, single precision).
// Component signs: each component's loading vector has its entry of largest
// absolute value positive. `seed` is used only by randomised solvers of wide data.
FloatMatrix pca_scores(const FloatMatrix& X, int k, std::optional<std::int64_t> seed);

// Scores of the first k components of a truncated SVD of X (already centred by
// the caller): X projected on the k leading right singular vectors, same sign rule.
FloatMatrix truncated_svd_scores(const FloatMatrix& X, int k, std::int64_t seed);

}  // namespace tessel
