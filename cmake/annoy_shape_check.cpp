// Compiled by FindAnnoy.cmake at configure time, never run: it touches every
// piece of Annoy's header that tessel/src/index/annoy_internals.hpp lists, so a
// header of another shape fails here, with a clear message, and not deep
// inside the library's build.
#include <vector>

#include "index/annoy_internals.hpp"

namespace annoy = tessel::detail::annoy;

template class annoy::OpenIndex<float, annoy::Euclidean>;
template class annoy::OpenIndex<float, annoy::Manhattan>;
template class annoy::OpenIndex<float, annoy::Angular>;
template class annoy::OpenIndex<std::uint64_t, annoy::Hamming>;
template struct annoy::MetricOps<float, annoy::Euclidean>;
template struct annoy::MetricOps<float, annoy::Manhattan>;
template struct annoy::MetricOps<float, annoy::Angular>;
template struct annoy::MetricOps<std::uint64_t, annoy::Hamming>;

// The node fields the builder and the search read and write.
template <class T, class M>
void touch_node(typename annoy::OpenIndex<T, M>::Node* n) {
  n->n_descendants = 1;
  n->children[0] = n->children[1];
  n->v[0] = n->v[0];
}

int main() {
  annoy::OpenIndex<float, annoy::Euclidean> index(2);
  index.set_seed(1);
  char* error = nullptr;
  const float row[2] = {0.0f, 1.0f};
  index.add_item(0, row, &error);
  std::vector<annoy::Item> out;
  index.get_nns_by_item(0, 1, -1, &out, nullptr);
  (void)index.get_distance(0, 0);

  touch_node<float, annoy::Euclidean>(nullptr);
  touch_node<float, annoy::Manhattan>(nullptr);
  touch_node<float, annoy::Angular>(nullptr);
  touch_node<std::uint64_t, annoy::Hamming>(nullptr);
  annoy::MetricOps<float, annoy::Euclidean>::Node* e = nullptr;
  e->a = 0.0f;  // the Euclidean split's offset

  std::vector<annoy::MetricOps<float, annoy::Euclidean>::Node*> nodes;
  annoy::Random random(1);
  (void)random.flip();
  annoy::MetricOps<float, annoy::Euclidean>::two_means<annoy::Euclidean>(nodes, 2, random, nullptr, nullptr);
  return 0;
}
