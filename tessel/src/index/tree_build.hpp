// Building the neighbour index's trees (internal): Annoy's splitting rule,
// tree by tree in parallel, each tree from a generator of its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include <tessel/random.hpp>

#include "index/annoy_internals.hpp"
#include "system/parallel.hpp"
#include "system/release_memory.hpp"

namespace tessel::detail {

// Sums for building Euclidean trees, in eight interleaved running sums
// combined in a fixed order: the chain of dependent additions is an eighth as
// long as in a plain loop, and the result is the same on every machine. A
// tree is a valid index whatever rounding placed its planes and sides; the
// search itself measures with the index's own sums.
inline float eight_lane_dot(const float* x, const float* y, int f) {
  float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int z = 0;
  for (; z + 8 <= f; z += 8) {
    for (int l = 0; l < 8; ++l) lane[l] += x[z + l] * y[z + l];
  }
  float sum = ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
  for (; z < f; ++z) sum += x[z] * y[z];
  return sum;
}

inline float eight_lane_squared_distance(const float* x, const float* y, int f) {
  float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int z = 0;
  for (; z + 8 <= f; z += 8) {
    for (int l = 0; l < 8; ++l) {
      const float t = x[z + l] - y[z + l];
      lane[l] += t * t;
    }
  }
  float sum = ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
  for (; z < f; ++z) {
    const float t = x[z] - y[z];
    sum += t * t;
  }
  return sum;
}

// Annoy's Euclidean metric measured with the eight-lane sum, for the two-means
// step of a split.
struct EightLaneEuclidean : annoy::Euclidean {
  template <typename S, typename T>
  static T distance(const annoy::Euclidean::Node<S, T>* x, const annoy::Euclidean::Node<S, T>* y, int f) {
    return eight_lane_squared_distance(x->v, y->v, f);
  }
};

// How trees are split: Annoy's own rule for each metric, and for Euclidean
// the same two-means rule and sides with the sums above.
template <class T, class M>
struct TreeSplit {
  using Ops = annoy::MetricOps<T, M>;
  using Node = typename Ops::Node;
  static void create_split(const std::vector<Node*>& nodes, int f, std::size_t s, annoy::Random& random, Node* n) {
    Ops::create_split(nodes, f, s, random, n);
  }
  static bool side(const Node* n, const T* y, int f, annoy::Random& random) { return Ops::side(n, y, f, random); }
};

template <>
struct TreeSplit<float, annoy::Euclidean> {
  using Ops = annoy::MetricOps<float, annoy::Euclidean>;
  using Node = Ops::Node;
  static void create_split(const std::vector<Node*>& nodes, int f, std::size_t s, annoy::Random& random, Node* n) {
    std::vector<unsigned char> storage(2 * s, 0);
    auto* p = reinterpret_cast<Node*>(storage.data());
    auto* q = reinterpret_cast<Node*>(storage.data() + s);
    Ops::two_means<EightLaneEuclidean>(nodes, f, random, p, q);
    for (int z = 0; z < f; z++) n->v[z] = p->v[z] - q->v[z];
    Ops::normalize(n, f);
    n->a = 0.0;
    for (int z = 0; z < f; z++) n->a += -n->v[z] * (p->v[z] + q->v[z]) / 2;
  }
  static bool side(const Node* n, const float* y, int f, annoy::Random& random) {
    const float margin = n->a + eight_lane_dot(n->v, y, f);
    if (margin != 0) return margin > 0;
    return random.flip() != 0;
  }
};

// Builds q trees into `index` as Annoy's build does, except that tree t draws
// from a generator of its own, seeded from the index seed and t, so the trees
// can be built side by side and still depend on the seed alone, never on the
// number of threads. Each tree's split nodes are numbered after those of the
// trees before it, as a one-thread build numbers them.
template <class T, class M>
class TreeBuilder {
 public:
  using Index = annoy::OpenIndex<T, M>;
  using Item = annoy::Item;
  using Node = typename Index::Node;
  using Split = TreeSplit<T, M>;

  static void build(Index& index, int q, const std::function<void(double)>& tree_done = {}) {
    TreeBuilder builder(index);
    builder.build_trees(q, tree_done);
  }

 private:
  explicit TreeBuilder(Index& index)
      : index_(index), n_items_(index.item_count()), s_(index.node_bytes()), f_(index.dim()) {}

  // One tree's own nodes while it is built; local node k is numbered
  // n_items + k. The nodes go in blocks of a fixed size that never move, so
  // a growing tree is never copied (a doubling array would hold its old and
  // new storage at once, for every tree being built).
  static constexpr std::size_t block_nodes = 4096;
  struct Tree {
    std::vector<std::vector<unsigned char>> blocks;
    std::vector<bool> split;
    std::size_t count = 0;
    Item root = 0;
  };

  void build_trees(int q, const std::function<void(double)>& tree_done) {
    const auto n_items = static_cast<std::size_t>(n_items_);
    index_.preprocess_items();
    std::vector<Item> indices;
    for (Item i = 0; i < n_items_; ++i) {
      if (node(i)->n_descendants >= 1) indices.push_back(i);
    }
    std::vector<Tree> trees(static_cast<std::size_t>(std::max(q, 0)));
    // Trees differ in cost (their splits fall differently): one at a time to
    // whichever thread is free. Each tree's seed is its own number's. The
    // calling thread is one of the builders; it tells of the trees finished
    // so far after each of its own.
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> finished{0};
    parallel_for_chunked(static_cast<std::int64_t>(trees.size()), [&](std::int64_t t) {
      Tree& tree = trees[static_cast<std::size_t>(t)];
      annoy::Random random(Rng(index_.seed() + static_cast<std::uint64_t>(t)).next());
      tree.root = make_tree(tree, std::vector<Item>(indices), true, random);
      const int now = finished.fetch_add(1) + 1;
      if (tree_done && std::this_thread::get_id() == caller) {
        tree_done(static_cast<double>(now) / static_cast<double>(trees.size()));
      }
    }, /*chunk=*/1);

    std::size_t total = 0;
    for (const Tree& tree : trees) total += tree.count;
    if (n_items + total + trees.size() > static_cast<std::size_t>(std::numeric_limits<Item>::max())) {
      throw std::length_error("The neighbour index would need more nodes than it can number");
    }
    index_.start_trees(static_cast<Item>(n_items + total + trees.size()));
    for (Tree& tree : trees) {
      // Local numbers start at n_items; the tree's block starts where the
      // nodes placed so far end.
      const Item shift = index_.node_count() - n_items_;
      for (std::size_t k = 0; k < tree.count; ++k) {
        Node* placed = index_.append_node();
        std::memcpy(placed, tree.blocks[k / block_nodes].data() + (k % block_nodes) * s_, s_);
        if (tree.split[k]) {
          for (Item& child : placed->children) {
            if (child >= n_items_) child += shift;
          }
        }
      }
      index_.add_root(tree.root >= n_items_ ? tree.root + shift : tree.root);
      tree = Tree{};
      // The trees' blocks are below the allocator's mmap threshold, so freed
      // they would stay resident beside the index that now holds their copy:
      // hand them back as they go, or the build holds the trees twice.
      release_freed_memory();
    }
    // Annoy keeps a copy of the roots at the end of the array.
    for (const Item root : index_.roots()) {
      Node* copy = index_.append_node();
      std::memcpy(copy, node(root), s_);
    }
    index_.finish_trees();
  }

  Item add_node(Tree& tree, const Node* content, bool split) {
    if (tree.count % block_nodes == 0) tree.blocks.emplace_back().reserve(block_nodes * s_);
    std::vector<unsigned char>& block = tree.blocks.back();
    block.insert(block.end(), reinterpret_cast<const unsigned char*>(content),
                 reinterpret_cast<const unsigned char*>(content) + s_);
    tree.split.push_back(split);
    return n_items_ + static_cast<Item>(tree.count++);
  }

  // Annoy's recursive split, step for step, with the nodes kept in `tree`.
  // `indices` is taken over and released once split, so a path down the
  // tree holds only the sides still waiting, not every level's whole list.
  Item make_tree(Tree& tree, std::vector<Item> indices, bool is_root, annoy::Random& random) {
    const auto K = static_cast<std::size_t>(index_.leaf_capacity());
    if (indices.size() == 1 && !is_root) return indices[0];
    std::vector<unsigned char> storage(s_, 0);
    Node* m = reinterpret_cast<Node*>(storage.data());
    if (indices.size() <= K && (!is_root || static_cast<std::size_t>(n_items_) <= K || indices.size() == 1)) {
      m->n_descendants = is_root ? n_items_ : static_cast<Item>(indices.size());
      if (!indices.empty()) std::memcpy(m->children, indices.data(), indices.size() * sizeof(Item));
      return add_node(tree, m, false);
    }

    std::vector<Node*> children(indices.size());
    for (std::size_t t = 0; t < indices.size(); ++t) children[t] = index_.node(indices[t]);
    std::vector<Item> sides[2];
    std::vector<unsigned char> side_of(indices.size());
    for (int attempt = 0; attempt < 3; ++attempt) {
      Split::create_split(children, f_, s_, random, m);
      // Each item's side first, then both sides filled at their exact sizes
      // by plain stores (the items in their order, as one push per item
      // would place them). The items of a large node lie scattered through
      // memory, so the next ones' vectors are fetched while one is measured.
      constexpr std::size_t ahead = 8;
      const std::size_t count = indices.size();
      std::size_t right = 0;
      for (std::size_t t = 0; t < count; ++t) {
        if (t + ahead < count) index_.prefetch_node(indices[t + ahead]);
        side_of[t] = Split::side(m, node(indices[t])->v, f_, random) ? 1 : 0;
        right += side_of[t];
      }
      sides[0].resize(count - right);
      sides[1].resize(right);
      Item* next[2] = {sides[0].data(), sides[1].data()};
      for (std::size_t t = 0; t < count; ++t) *next[side_of[t]]++ = indices[t];
      if (index_.split_imbalance(sides[0], sides[1]) < 0.95) break;
    }
    // No plane separates them: sides at random, as a last resort.
    while (index_.split_imbalance(sides[0], sides[1]) > 0.99) {
      sides[0].clear();
      sides[1].clear();
      for (int z = 0; z < f_; ++z) m->v[z] = 0;
      for (const Item j : indices) sides[random.flip()].push_back(j);
    }
    const int flip = sides[0].size() > sides[1].size() ? 1 : 0;
    m->n_descendants = is_root ? n_items_ : static_cast<Item>(indices.size());
    children = {};
    indices = {};
    side_of = {};
    for (int side = 0; side < 2; ++side) {
      // The smaller side first, as Annoy does.
      m->children[side ^ flip] = make_tree(tree, std::move(sides[side ^ flip]), false, random);
    }
    return add_node(tree, m, true);
  }

  const Node* node(Item i) const { return static_cast<const Index&>(index_).node(i); }

  Index& index_;
  const Item n_items_;
  const std::size_t s_;
  const int f_;
};

}  // namespace tessel::detail
