// The neighbour index's search (internal): Annoy's best-first walk over its
// trees with cheaper bookkeeping, giving Annoy's own answer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "annoy_internals.hpp"
#include "search_queue.hpp"

namespace tessel::detail {

// The same best-first walk as Annoy's get_nns_by_item, over the same trees,
// stopping at the same point, with the same distances, so the answer is
// Annoy's own; only the bookkeeping is cheaper. Annoy collects every leaf's
// items (repeats included), sorts them to drop repeats and measures one item
// at a time; here repeats are dropped as they arrive (a per-item mark holding
// the stamp of the search that saw it), the queue is a radix queue of packed
// entries, the item vectors are fetched ahead of use, and Euclidean distances
// to four items are summed side by side, each in the very order Annoy sums
// one. The closest items are then taken by the same (distance, item) order,
// which has no ties, so the order in which the items were measured does not
// matter.
template <class T, class M>
class NearestSearch {
 public:
  using Index = annoy::OpenIndex<T, M>;
  using Item = annoy::Item;

  // The `count` items nearest to `item`, nearest first, with Annoy's default
  // search effort (count items per tree), and each one's distance as Annoy's
  // get_distance gives it. Thread-safe: the scratch space is per thread.
  static void run(const Index& index, Item item, std::size_t count, std::vector<Item>& out,
                  std::vector<float>& distances) {
    run_vector(index, index.node(item)->v, count, out, distances);
  }

  // The same walk around any vector (an item's packed form), as Annoy's
  // search by vector makes it.
  static void run_vector(const Index& index, const T* vector, std::size_t count, std::vector<Item>& out,
                         std::vector<float>& distances) {
    out.clear();
    distances.clear();
    Scratch& w = scratch();
    const std::size_t s = index.node_bytes();
    const int f = index.dim();
    const Item n_items = index.item_count();
    if (w.query.size() < s) w.query.assign(s, 0);
    Node* query = reinterpret_cast<Node*>(w.query.data());
    D::zero_value(query);
    std::memcpy(query->v, vector, sizeof(T) * static_cast<std::size_t>(f));
    D::init_node(query, f);

    const std::vector<Item>& roots = index.roots();
    const std::size_t search_k = count * roots.size();
    // An item is a repeat when its mark holds this search's stamp. Items of a
    // leaf are close in locality order, so the marks they touch are too.
    if (w.mark.size() != static_cast<std::size_t>(n_items) || w.stamp == ~std::uint32_t{0}) {
      w.mark.assign(static_cast<std::size_t>(n_items), 0);
      w.stamp = 0;
    }
    const std::uint32_t stamp = ++w.stamp;
    std::uint32_t* mark = w.mark.data();
    w.unique.clear();
    std::size_t collected = 0;
    auto collect = [&](Item j) {
      ++collected;
      std::uint32_t& m = mark[static_cast<std::size_t>(j)];
      if (m == stamp) return;
      m = stamp;
      w.unique.push_back(j);
    };

    const Item leaf_capacity = index.leaf_capacity();
    auto& queue = w.queue;
    queue.clear();
    for (const Item root : roots) queue.push(E::make(D::pq_initial_value(), root));
    while (collected < search_k && !queue.empty()) {
      const Entry top = queue.pop();
      const T d = E::value(top);
      const Item i = E::item(top);
      const Node* nd = index.node(i);
      if (nd->n_descendants == 1 && i < n_items) {
        collect(i);
      } else if (nd->n_descendants <= leaf_capacity) {
        // A leaf keeps its items in the node's storage past the two-entry
        // `children` array; reach them through a pointer, as the index does.
        const Item* items = nd->children;
        for (Item c = 0; c < nd->n_descendants; ++c) collect(items[c]);
      } else {
        const T margin = D::margin(nd, query->v, f);
        // The nearer child is usually taken next and the other soon after.
        prefetch(index, nd->children[0]);
        prefetch(index, nd->children[1]);
        queue.push(E::make(D::pq_distance(d, margin, 1), nd->children[1]));
        queue.push(E::make(D::pq_distance(d, margin, 0), nd->children[0]));
      }
    }

    measure(index, query, w);
    auto& scored = w.scored;
    const std::size_t p = std::min(count, scored.size());
    const auto kept = scored.begin() + static_cast<std::ptrdiff_t>(p);
    std::nth_element(scored.begin(), kept, scored.end());
    std::sort(scored.begin(), kept);
    for (std::size_t r = 0; r < p; ++r) {
      out.push_back(E::item(scored[r]));
      distances.push_back(static_cast<float>(D::normalized_distance(E::value(scored[r]))));
    }
  }

 private:
  using Node = typename Index::Node;
  using D = annoy::MetricOps<T, M>;
  using E = Entries<T>;
  using Entry = typename E::Entry;

  struct Scratch {
    std::vector<unsigned char> query;
    std::vector<std::uint32_t> mark;
    std::uint32_t stamp = 0;
    std::vector<Item> unique;
    WalkQueue<T> queue;
    std::vector<Entry> scored;
  };

  static Scratch& scratch() {
    thread_local Scratch w;
    return w;
  }

  static void prefetch(const Index& index, Item i) {
    const char* p = reinterpret_cast<const char*>(index.node(i));
    const std::size_t s = index.node_bytes();
    for (std::size_t b = 0; b < s; b += 64) __builtin_prefetch(p + b);
  }

  // Distances from the query to every collected item, as (distance, item).
  static void measure(const Index& index, const Node* query, Scratch& w) {
    constexpr std::size_t ahead = 8;
    const int f = index.dim();
    const auto& u = w.unique;
    auto& scored = w.scored;
    scored.clear();
    const std::size_t m = u.size();
    for (std::size_t r = 0; r < std::min(ahead, m); ++r) prefetch(index, u[r]);
    std::size_t r = 0;
#if !defined(USE_AVX) && !defined(USE_AVX512)
    // Annoy's plain Euclidean sum, four items at a time.
    if constexpr (std::is_same_v<M, annoy::Euclidean> && std::is_same_v<T, float>) {
      const float* x = query->v;
      for (; r + 4 <= m; r += 4) {
        for (std::size_t a = r + ahead; a < std::min(r + ahead + 4, m); ++a) prefetch(index, u[a]);
        const Node* n0 = index.node(u[r]);
        const Node* n1 = index.node(u[r + 1]);
        const Node* n2 = index.node(u[r + 2]);
        const Node* n3 = index.node(u[r + 3]);
        const float *y0 = n0->v, *y1 = n1->v, *y2 = n2->v, *y3 = n3->v;
        float d0 = 0.0f, d1 = 0.0f, d2 = 0.0f, d3 = 0.0f;
        for (int z = 0; z < f; ++z) {
          const float t0 = x[z] - y0[z];
          const float t1 = x[z] - y1[z];
          const float t2 = x[z] - y2[z];
          const float t3 = x[z] - y3[z];
          d0 += t0 * t0;
          d1 += t1 * t1;
          d2 += t2 * t2;
          d3 += t3 * t3;
        }
        // Annoy skips a collected number that is not an item (its #284).
        if (n0->n_descendants == 1) scored.push_back(E::make(d0, u[r]));
        if (n1->n_descendants == 1) scored.push_back(E::make(d1, u[r + 1]));
        if (n2->n_descendants == 1) scored.push_back(E::make(d2, u[r + 2]));
        if (n3->n_descendants == 1) scored.push_back(E::make(d3, u[r + 3]));
      }
    }
#endif
    for (; r < m; ++r) {
      if (r + ahead < m) prefetch(index, u[r + ahead]);
      const Node* n = index.node(u[r]);
      if (n->n_descendants == 1) scored.push_back(E::make(D::distance(query, n, f), u[r]));
    }
  }
};

}  // namespace tessel::detail
