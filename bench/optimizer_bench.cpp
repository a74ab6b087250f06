// Times the optimisation loop: 450 iterations of the pair gradient and the
// Adam step for n = 100,000 points in 2-D with 10 neighbour, 5 MN and 20
// further pairs per point (random pairs), on 1 and 2 threads.
#include <tessel/tessel.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "kernels.hpp"

namespace {

using Clock = std::chrono::steady_clock;

tessel::PairArray random_pairs(std::size_t n, int k, std::uint64_t seed) {
  tessel::Rng rng(seed);
  tessel::PairArray P(n * static_cast<std::size_t>(k), 2);
  for (std::size_t r = 0; r < P.rows(); ++r) {
    P(r, 0) = static_cast<std::int32_t>(r / static_cast<std::size_t>(k));
    P(r, 1) = static_cast<std::int32_t>(rng.uniform(static_cast<std::uint32_t>(n)));
  }
  return P;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 100000;
  const int iters = 450;
  const tessel::PairArray nb = random_pairs(n, 10, 1), mn = random_pairs(n, 5, 2), fp = random_pairs(n, 20, 3);
  const double terms = static_cast<double>(iters) * static_cast<double>(nb.rows() + mn.rows() + fp.rows());
  tessel::FloatMatrix X(n, 2);
  tessel::Rng rng(4);
  for (float& x : X.values()) x = static_cast<float>(rng.normal());

  std::printf("n = %zu, n_dims = 2, 10 + 5 + 20 pairs per point, %d iterations\n", n, iters);
  for (int threads : {1, 2}) {
    tessel::set_num_threads(threads);
    // The whole run through the driver (stored pairs, random start).
    tessel::Params p;
    p.random_state = 1;
    tessel::Tessel seed_it(p);
    tessel::FloatMatrix Xrun = X;
    auto t0 = Clock::now();
    const tessel::RunResult run = tessel::tessel(Xrun, 2, 10, 5, 20, nb, mn, fp, "euclidean", 1.0, iters,
                                                 std::string("random"), true, false, false);
    const double total = seconds_since(t0);

    // The two kernels timed apart on the same loop.
    tessel::FloatMatrix Y = run.embedding, m(n, 2), v(n, 2);
    double t_grad = 0, t_adam = 0;
    for (int itr = 0; itr < iters; ++itr) {
      const tessel::Weights w = tessel::schedule_weights(itr);
      t0 = Clock::now();
      const tessel::FloatMatrix g = tessel::detail::tessel_grad_unchecked(
          Y, nb, mn, fp, static_cast<float>(w.w_neighbors), static_cast<float>(w.w_MN), static_cast<float>(w.w_FP));
      t_grad += seconds_since(t0);
      t0 = Clock::now();
      tessel::update_embedding_adam(Y, g, m, v, 0.9f, 0.999f, 1.0f, itr);
      t_adam += seconds_since(t0);
    }
    // The public kernel checks every index first; its cost on top of the pass.
    t0 = Clock::now();
    for (int r = 0; r < 20; ++r) {
      const tessel::FloatMatrix g = tessel::tessel_grad(Y, nb, mn, fp, 1.0f, 0.0f, 1.0f);
      if (g(n, 0) < 0) std::printf("impossible\n");
    }
    const double t_checked = seconds_since(t0) / 20;
    std::printf(
        "threads %d: run %.3f s (%.2f ns per pair term); gradient %.3f s (%.2f ns per term), Adam %.3f s; "
        "checked gradient call %.2f ms vs %.2f ms unchecked\n",
        threads, total, 1e9 * total / terms, t_grad, 1e9 * t_grad / terms, t_adam, 1e3 * t_checked,
        1e3 * t_grad / iters);
  }
  return 0;
}
