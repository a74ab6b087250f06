// The neighbour index's search (internal): Annoy's best-first walk over its
// trees with cheaper bookkeeping, giving Annoy's own answer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "index/annoy_internals.hpp"
#include "index/search_queue.hpp"
#include "system/cpu_features.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TESSEL_SEARCH_AVX2 1
#endif

namespace tessel::detail {

#ifdef TESSEL_SEARCH_AVX2
// Squared Euclidean distances from x to eight vectors y[0..7] of f floats,
// one vector per lane: eight coordinates of each are loaded and transposed so
// that a register holds one coordinate of all eight, and every lane sums
// (x[z] - y[z])^2 for z = 0, 1, ... in turn, the order of the plain one-item
// loop, so each distance has its bits. Only AVX2 is enabled, not FMA, whose
// fused multiply-add would round differently. Coordinates past f are never
// read (masked loads).
__attribute__((target("avx2"))) inline void squared_distances_8(const float* x, const float* const* y, int f,
                                                                float* out) {
  __m256 d = _mm256_setzero_ps();
  for (int z0 = 0; z0 < f; z0 += 8) {
    const int width = std::min(8, f - z0);
    __m256 r[8];
    if (width == 8) {
      for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(y[i] + z0);
    } else {
      const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
      const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(width), lanes);
      for (int i = 0; i < 8; ++i) r[i] = _mm256_maskload_ps(y[i] + z0, mask);
    }
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    // column[z]: coordinate z0 + z of the eight vectors.
    const __m256 column[8] = {_mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
                              _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
                              _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
                              _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31)};
    for (int z = 0; z < width; ++z) {
      const __m256 t = _mm256_sub_ps(_mm256_set1_ps(x[z0 + z]), column[z]);
      d = _mm256_add_ps(d, _mm256_mul_ps(t, t));
    }
  }
  _mm256_storeu_ps(out, d);
}
#endif

// The same best-first walk as Annoy's get_nns_by_item, over the same trees,
// stopping at the same point, with the same distances, so the answer is
// Annoy's own; only the bookkeeping is cheaper. Annoy collects every leaf's
// items (repeats included), sorts them to drop repeats and measures one item
// at a time; here repeats are dropped as they arrive (a per-item bit, set
// while the search runs), the queue is a radix queue of packed
// entries, the item vectors are fetched ahead of use, and Euclidean distances
// to eight items (four without AVX2) are summed side by side, each in the very
// order Annoy sums one. The closest items are then taken by the same (distance, item) order,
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
    Walk walk(index, scratch(0), vector, count);
    walk.finish_alone();
    walk.answer(count, out, distances);
  }

  // run() for two items at once, each with its own scratch space and each
  // walk taking exactly the steps it takes alone, so both answers are the
  // ones run() gives. The steps alternate: a walk waits on its next node
  // and then on the split's margin, a chain of dependent additions, and the
  // other walk's step fills those waits.
  static void run_two(const Index& index, Item item_a, Item item_b, std::size_t count, std::vector<Item>& out_a,
                      std::vector<float>& distances_a, std::vector<Item>& out_b, std::vector<float>& distances_b) {
    Walk a(index, scratch(0), index.node(item_a)->v, count);
    Walk b(index, scratch(1), index.node(item_b)->v, count);
    while (a.going() && b.going()) {
      Step sa = a.take();
      Step sb = b.take();
      // Both margins are started before either walk's queue takes their
      // results, so their chains run side by side.
      a.measure_split(sa);
      b.measure_split(sb);
      a.settle(sa);
      b.settle(sb);
    }
    a.finish_alone();
    b.finish_alone();
    a.answer(count, out_a, distances_a);
    b.answer(count, out_b, distances_b);
  }

 private:
  using Node = typename Index::Node;
  using D = annoy::MetricOps<T, M>;
  using E = Entries<T>;
  using Entry = typename E::Entry;

  struct Scratch {
    std::vector<unsigned char> query;
    // A bit per item: set while a search runs once the search has seen the
    // item, and cleared again as the search ends, so that all are clear
    // between searches.
    std::vector<std::uint64_t> seen;
    std::vector<Item> unique;   // slots, not a count: sized to the largest walk so far
    WalkQueue<T> queue;
    std::vector<Entry> scored;  // likewise
  };

  // Two per thread: run_two walks with both at once.
  static Scratch& scratch(int which) {
    thread_local Scratch w[2];
    return w[which];
  }

  // What the walk took from its queue: the entry's value and node, whether
  // the node is a split, and then the query's margin at that split.
  struct Step {
    T d;
    Item i;
    const Node* nd;
    bool split;
    T margin;
  };

  // One search's walk over the trees, step by step.
  class Walk {
   public:
    Walk(const Index& index, Scratch& w, const T* vector, std::size_t count)
        : index_(index), w_(w), f_(index.dim()), n_items_(index.item_count()),
          leaf_capacity_(index.leaf_capacity()) {
      const std::size_t s = index.node_bytes();
      if (w.query.size() < s) w.query.assign(s, 0);
      query_ = reinterpret_cast<Node*>(w.query.data());
      D::zero_value(query_);
      std::memcpy(query_->v, vector, sizeof(T) * static_cast<std::size_t>(f_));
      D::init_node(query_, f_);

      const std::vector<Item>& roots = index.roots();
      search_k_ = count * roots.size();
      // An item is a repeat when its bit is set. Items of a leaf are close in
      // locality order, so the bits they touch are too, and a bit per item
      // keeps them within the processor's cache at sizes where a mark of two
      // bytes an item (stamped with the search's number, never cleared)
      // missed it at every leaf: 1.25 MB at ten million items, against 20 MB.
      const std::size_t words = (static_cast<std::size_t>(n_items_) + 63) / 64;
      if (w.seen.size() < words) w.seen.resize(words, 0);
      seen_ = w.seen.data();
      // The walk stops once search_k items are collected, and one step adds at
      // most a leaf's worth, so search_k + leaf_capacity slots always suffice:
      // the items go in by plain stores, with no capacity check per item.
      const std::size_t most = search_k_ + static_cast<std::size_t>(std::max<Item>(leaf_capacity_, 1));
      if (w.unique.size() < most) w.unique.resize(most);
      unique_ = w.unique.data();

      w.queue.clear();
      for (const Item root : roots) w.queue.push(E::make(D::pq_initial_value(), root));
    }

    // The seen items' bits cleared, whatever ended the walk: every one seen
    // is among the kept ones, so the words holding those are cleared whole.
    ~Walk() {
      for (std::size_t r = 0; r < unique_count_; ++r) seen_[static_cast<std::size_t>(unique_[r]) >> 6] = 0;
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    bool going() const { return collected_ < search_k_ && !w_.queue.empty(); }

    Step take() {
      const Entry top = w_.queue.pop();
      Step st;
      st.d = E::value(top);
      st.i = E::item(top);
      st.nd = index_.node(st.i);
      st.split = !(st.nd->n_descendants == 1 && st.i < n_items_) && st.nd->n_descendants > leaf_capacity_;
      st.margin = T{};
      return st;
    }

    void measure_split(Step& st) const {
      if (st.split) st.margin = D::margin(st.nd, query_->v, f_);
    }

    // The step's effect: a split's two children queued, or an item or a
    // leaf's items collected.
    void settle(const Step& st) {
      if (st.split) {
        // The nearer child is usually taken next and the other soon after.
        index_.prefetch_node(st.nd->children[0]);
        index_.prefetch_node(st.nd->children[1]);
        w_.queue.push(E::make(D::pq_distance(st.d, st.margin, 1), st.nd->children[1]));
        w_.queue.push(E::make(D::pq_distance(st.d, st.margin, 0), st.nd->children[0]));
      } else if (st.nd->n_descendants == 1 && st.i < n_items_) {
        collect(st.i);
      } else {
        // A leaf keeps its items in the node's storage past the two-entry
        // `children` array; reach them through a pointer, as the index does.
        // Whether an item is a repeat is a coin toss to the processor, so the
        // loop has no branch on it: every item is marked and written to the
        // next slot, and the count moves on only for a new one (the slots
        // have room for a leaf past the last item kept).
        const Item* items = st.nd->children;
        const Item size = st.nd->n_descendants;
        std::uint64_t* const seen = seen_;
        Item* const unique = unique_;
        std::size_t kept = unique_count_;
        for (Item c = 0; c < size; ++c) {
          const Item j = items[c];
          std::uint64_t& word = seen[static_cast<std::size_t>(j) >> 6];
          const std::uint64_t bit = seen_bit(j);
          const bool fresh = (word & bit) == 0;
          word |= bit;
          unique[kept] = j;
          kept += fresh ? 1 : 0;
        }
        unique_count_ = kept;
        collected_ += static_cast<std::size_t>(size);
      }
    }

    // The rest of the walk, one step after another.
    void finish_alone() {
      while (going()) {
        Step st = take();
        measure_split(st);
        settle(st);
      }
    }

    // The `count` nearest of the collected items, nearest first.
    void answer(std::size_t count, std::vector<Item>& out, std::vector<float>& distances) {
      const std::size_t measured = measure(index_, query_, unique_, unique_count_, w_.scored);
      Entry* scored = w_.scored.data();
      const std::size_t p = std::min(count, measured);
      const std::size_t among = narrow_to_smallest(scored, measured, p);
      std::nth_element(scored, scored + p, scored + among);
      std::sort(scored, scored + p);
      out.resize(p);
      distances.resize(p);
      for (std::size_t r = 0; r < p; ++r) {
        out[r] = E::item(scored[r]);
        distances[r] = static_cast<float>(D::normalized_distance(E::value(scored[r])));
      }
    }

   private:
    // Item j's bit within its word of the seen set (word j >> 6).
    static std::uint64_t seen_bit(Item j) { return std::uint64_t{1} << (static_cast<unsigned>(j) & 63u); }

    void collect(Item j) {
      ++collected_;
      std::uint64_t& word = seen_[static_cast<std::size_t>(j) >> 6];
      const std::uint64_t bit = seen_bit(j);
      if ((word & bit) != 0) return;
      word |= bit;
      unique_[unique_count_++] = j;
    }

    const Index& index_;
    Scratch& w_;
    const int f_;
    const Item n_items_, leaf_capacity_;
    Node* query_ = nullptr;
    std::size_t search_k_ = 0;
    std::uint64_t* seen_ = nullptr;
    Item* unique_ = nullptr;
    std::size_t unique_count_ = 0, collected_ = 0;
  };

  // Distances from the query to the m collected items u[0 .. m), as
  // (distance, item) in scored_buffer; returns how many there are.
  static std::size_t measure(const Index& index, const Node* query, const Item* u, std::size_t m,
                             std::vector<Entry>& scored_buffer) {
    constexpr std::size_t ahead = 8;
    const int f = index.dim();
    if (scored_buffer.size() < m) scored_buffer.resize(m);
    Entry* scored = scored_buffer.data();
    std::size_t measured = 0;
    for (std::size_t r = 0; r < std::min(ahead, m); ++r) index.prefetch_node(u[r]);
    std::size_t r = 0;
#if !defined(USE_AVX) && !defined(USE_AVX512)
    // Annoy's plain Euclidean sum, eight items at a time where the processor
    // has AVX2, then four at a time.
    if constexpr (std::is_same_v<M, annoy::Euclidean> && std::is_same_v<T, float>) {
      const float* x = query->v;
#ifdef TESSEL_SEARCH_AVX2
      if (have_avx2()) {
        for (; r + 8 <= m; r += 8) {
          for (std::size_t a = r + ahead; a < std::min(r + ahead + 8, m); ++a) index.prefetch_node(u[a]);
          const Node* nodes[8];
          const float* ys[8];
          for (std::size_t l = 0; l < 8; ++l) {
            nodes[l] = index.node(u[r + l]);
            ys[l] = nodes[l]->v;
          }
          float d[8];
          squared_distances_8(x, ys, f, d);
          // Numbers that are not items are skipped, as below.
          for (std::size_t l = 0; l < 8; ++l) {
            if (nodes[l]->n_descendants == 1) scored[measured++] = E::make(d[l], u[r + l]);
          }
        }
      }
#endif
      for (; r + 4 <= m; r += 4) {
        for (std::size_t a = r + ahead; a < std::min(r + ahead + 4, m); ++a) index.prefetch_node(u[a]);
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
        if (n0->n_descendants == 1) scored[measured++] = E::make(d0, u[r]);
        if (n1->n_descendants == 1) scored[measured++] = E::make(d1, u[r + 1]);
        if (n2->n_descendants == 1) scored[measured++] = E::make(d2, u[r + 2]);
        if (n3->n_descendants == 1) scored[measured++] = E::make(d3, u[r + 3]);
      }
    }
#endif
    for (; r < m; ++r) {
      if (r + ahead < m) index.prefetch_node(u[r + ahead]);
      const Node* n = index.node(u[r]);
      if (n->n_descendants == 1) scored[measured++] = E::make(D::distance(query, n, f), u[r]);
    }
    return measured;
  }
};

}  // namespace tessel::detail
