// Everything the neighbour index takes from Annoy beyond its public methods,
// in one place (internal). The tree builder and the search reach Annoy's index
// only through OpenIndex and MetricOps below; nothing else includes annoylib.h.
//
// The header is the one Debian 12 ships in r-cran-rcppannoy 0.0.20-1
// (annoylib.h and kissrandom.h of Annoy 1.17.0, installed under
// /usr/lib/R/site-library/RcppAnnoy/include, or unpacked into .deps/ by
// scripts/setup.sh). That header declares everything in the global namespace.
// Upstream Annoy's own header (namespace Annoy, packaged as /usr/include/annoy)
// has other names and another build policy, and is refused at configure time.
//
// Internals used, beyond construction, set_seed, add_item, get_nns_by_item and
// get_distance:
//   ::AnnoyIndex<S, T, Metric, Kiss64Random, AnnoyIndexSingleThreadedBuildPolicy>
//     protected data  _f, _s, _n_items, _n_nodes, _nodes_size, _K, _roots, _seed, _nodes,
//                     _built
//     protected calls _get, _allocate_size(S), _split_imbalance
//     node layout     Node::n_descendants, Node::children, Node::v, and for
//                     Euclidean Node::a
//   free templates    get_node_ptr, two_means
//   metric structs    Euclidean, Manhattan, Angular, Hamming: preprocess,
//                     zero_value, init_node, margin, side, create_split,
//                     distance, normalized_distance, pq_distance,
//                     pq_initial_value; Base::normalize
//   Kiss64Random      construction from a 64-bit seed, flip()
//   __ERROR_PRINTER_OVERRIDE__, read before the header is included.
// cmake/annoy_shape_check.cpp compiles against all of these (FindAnnoy.cmake
// runs it), so a header of another shape stops the configure step with a
// message instead of a compile error deep inside the library.
#pragma once

#include <tessel/out_of_memory.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "system/huge_pages.hpp"

// Annoy prints every error it reports to standard error as well; the adapter
// turns each one into an exception instead, so the copy on stderr is dropped.
namespace tessel::detail {
inline void annoy_silent_error(const char*, ...) {}
}  // namespace tessel::detail
#define __ERROR_PRINTER_OVERRIDE__ tessel::detail::annoy_silent_error

#include <annoylib.h>
#include <kissrandom.h>

namespace tessel::detail::annoy {

using Item = std::int32_t;
using Random = Kiss64Random;

// Annoy's metric tags, under the library's names.
using Euclidean = ::Euclidean;
using Manhattan = ::Manhattan;
using Angular = ::Angular;
using Hamming = ::Hamming;

template <class T, class M>
using Index = ::AnnoyIndex<Item, T, M, Random, AnnoyIndexSingleThreadedBuildPolicy>;

// Annoy's index with its node store opened to the tree builder and the
// search. The index keeps every item and tree node in one array of fixed-size
// nodes: items first (item i is node i), tree nodes after them, and a copy of
// each root at the end.
template <class T, class M>
class OpenIndex final : public Index<T, M> {
  using Base = Index<T, M>;

 public:
  using Node = typename Base::Node;
  using Base::Base;

  int dim() const { return this->_f; }
  std::size_t node_bytes() const { return this->_s; }
  Item item_count() const { return this->_n_items; }
  // Most items a leaf holds: a node with more descendants is a split.
  Item leaf_capacity() const { return this->_K; }
  std::uint64_t seed() const { return static_cast<std::uint64_t>(this->_seed); }
  const std::vector<Item>& roots() const { return this->_roots; }
  const Node* node(Item i) const { return get_node_ptr<Item, Node>(this->_nodes, this->_s, i); }
  Node* node(Item i) { return this->_get(i); }
  // Asks for node i's bytes ahead of their use, a cache line at a time.
  void prefetch_node(Item i) const {
    const char* p = reinterpret_cast<const char*>(node(i));
    for (std::size_t b = 0; b < this->_s; b += 64) __builtin_prefetch(p + b);
  }
  double split_imbalance(const std::vector<Item>& left, const std::vector<Item>& right) {
    return this->_split_imbalance(left, right);
  }

  // Room for items 0 .. n - 1 at once, for place_item; not filled, as every
  // item's node is then written whole.
  void reserve_items(Item n) {
    if (n <= this->_nodes_size) return;
    void* grown = std::realloc(this->_nodes, static_cast<std::size_t>(this->_s) * static_cast<std::size_t>(n));
    if (grown == nullptr) throw out_of_memory(static_cast<std::size_t>(this->_s) * static_cast<std::size_t>(n));
    this->_nodes = grown;
    this->_nodes_size = n;
  }
  // Item i's node as Annoy's add_item writes it (into zeroed room), without
  // growing the store or counting the item: distinct items may be placed from
  // several threads at once, within reserve_items' room, and counted after
  // by count_items.
  void place_item(Item i, const T* w) {
    Node* n = this->_get(i);
    std::memset(static_cast<void*>(n), 0, this->_s);
    M::template zero_value<Node>(n);
    n->children[0] = 0;
    n->children[1] = 0;
    n->n_descendants = 1;
    for (int z = 0; z < this->_f; z++) n->v[z] = w[z];
    M::init_node(n, this->_f);
  }
  void count_items(Item n) {
    if (n > this->_n_items) this->_n_items = n;
  }

  // Annoy's per-metric pass over the items before trees are built.
  void preprocess_items() { M::template preprocess<T, Item, Node>(this->_nodes, this->_s, this->_n_items, this->_f); }

  // Drops any trees and makes room for `total` nodes, items included; tree
  // nodes are then appended one by one, and every one of the `total` is
  // written. Annoy's own growth zero-fills the new room at once, which would
  // make the whole index resident while the built trees still hold their
  // copies; taken unfilled, pages become resident only as nodes are placed.
  void start_trees(Item total) {
    this->_n_nodes = this->_n_items;
    if (total > this->_nodes_size) {
      void* grown = std::realloc(this->_nodes, static_cast<std::size_t>(this->_s) * static_cast<std::size_t>(total));
      if (grown == nullptr) throw out_of_memory(static_cast<std::size_t>(this->_s) * static_cast<std::size_t>(total));
      this->_nodes = grown;
      this->_nodes_size = total;
    }
    this->_roots.clear();
    // Searches read items and tree nodes at random. The tree nodes' room is
    // not written yet, so it takes huge pages as it is filled; the items,
    // written as they came, are gathered into huge pages in place. (Asked
    // for before the items were written, the advice would have made every
    // later growth of the store, which the system may move, copy huge pages.)
    const std::size_t items_bytes = static_cast<std::size_t>(this->_s) * static_cast<std::size_t>(this->_n_items);
    advise_huge_pages(this->_nodes, static_cast<std::size_t>(this->_s) * static_cast<std::size_t>(this->_nodes_size));
    collapse_huge_pages(this->_nodes, items_bytes);
  }
  Item node_count() const { return this->_n_nodes; }
  Node* append_node() { return this->_get(this->_n_nodes++); }
  void add_root(Item root) { this->_roots.push_back(root); }
  // Marks the index built: Annoy's own queries answer from now on.
  void finish_trees() { this->_built = true; }
};

// Annoy's per-metric node arithmetic, as the builder and the search use it.
template <class T, class M>
struct MetricOps {
  using Node = typename M::template Node<Item, T>;

  static void zero_value(Node* n) { M::template zero_value<Node>(n); }
  static void init_node(Node* n, int f) { M::init_node(n, f); }
  static T margin(const Node* n, const T* y, int f) { return static_cast<T>(M::margin(n, y, f)); }
  static bool side(const Node* n, const T* y, int f, Random& random) { return M::side(n, y, f, random); }
  static void create_split(const std::vector<Node*>& nodes, int f, std::size_t s, Random& random, Node* n) {
    M::create_split(nodes, f, s, random, n);
  }
  static T distance(const Node* x, const Node* y, int f) { return M::distance(x, y, f); }
  static T normalized_distance(T d) { return M::normalized_distance(d); }
  static T pq_distance(T d, T margin, int child) { return M::pq_distance(d, margin, child); }
  static T pq_initial_value() { return M::template pq_initial_value<T>(); }
  static void normalize(Node* n, int f) { ::Base::normalize<T, Node>(n, f); }

  // Annoy's two-means centroids p and q of `nodes`, measured with
  // Distance::distance (Distance derives from M).
  template <class Distance>
  static void two_means(const std::vector<Node*>& nodes, int f, Random& random, Node* p, Node* q) {
    ::two_means<T, Random, Distance, Node>(nodes, f, random, false, p, q);
  }
};

}  // namespace tessel::detail::annoy
