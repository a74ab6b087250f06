// Small example: fits an estimator on generated clustered data and prints the
// summary line and the size and spread of the layout.
//
// The estimator finds all pairs itself: normalisation, neighbour search,
// then MN and further sampling, all seeded through the random state.
#include <tessel/tessel.hpp>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <vector>

int main() {
  const std::size_t clusters = 4, per_cluster = 500, n = clusters * per_cluster, d = 10;
  tessel::Rng rng(2024);
  tessel::FloatMatrix X(n, d);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < d; ++k)
      X(i, k) = static_cast<float>(rng.normal() + (k == i / per_cluster ? 8.0 : 0.0));

  tessel::Params params;
  params.random_state = 7;
  tessel::Tessel estimator(params);
  const tessel::FloatMatrix layout = estimator.embed(X);

  std::cout << "tessel " << tessel::version << "\n" << estimator.summary() << "\n";
  std::cout << "layout: " << layout.rows() << " x " << layout.cols() << "\n";
  for (std::size_t c = 0; c < clusters; ++c) {
    double cx = 0, cy = 0;
    for (std::size_t i = c * per_cluster; i < (c + 1) * per_cluster; ++i) {
      cx += layout(i, 0);
      cy += layout(i, 1);
    }
    std::printf("cluster %zu centre: (%.3f, %.3f)\n", c, cx / per_cluster, cy / per_cluster);
  }
  return 0;
}
