#include "annoy_index.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <type_traits>
#include <stdexcept>
#include <utility>

#include <tessel/errors.hpp>
#include <tessel/random.hpp>

#include "parallel.hpp"

// Annoy prints every error it reports to standard error as well; the adapter
// turns each one into an exception instead, so the copy on stderr is dropped.
namespace tessel::detail {
inline void annoy_silent_error(const char*, ...) {}
}  // namespace tessel::detail
#define __ERROR_PRINTER_OVERRIDE__ tessel::detail::annoy_silent_error

#include <annoylib.h>
#include <kissrandom.h>

namespace tessel::detail {

namespace {

// Takes ownership of the text Annoy malloc'ed for `error` and raises it.
[[noreturn]] void raise_annoy_error(const char* what, char* error) {
  std::string message = std::string("Annoy index: ") + what + " failed";
  if (error != nullptr) {
    message += ": ";
    message += error;
    std::free(error);
  }
  throw std::runtime_error(message);
}

}  // namespace

// Uniform face over Annoy's float and packed-bit indices.
class AnnoyIndex::Backend {
 public:
  virtual ~Backend() = default;
  virtual void set_seed(std::uint64_t seed) = 0;
  virtual void add(std::int32_t item, const void* packed) = 0;
  virtual void build(int n_trees) = 0;
  virtual void nearest(std::int32_t item, std::size_t count, std::vector<std::int32_t>& out) const = 0;
  virtual void search(std::int32_t item, std::size_t count, std::vector<std::int32_t>& out,
                      std::vector<float>& distances) const = 0;
  virtual void search_row(const void* packed, std::size_t count, std::vector<std::int32_t>& out,
                          std::vector<float>& distances) const = 0;
  virtual float distance(std::int32_t i, std::int32_t j) const = 0;
};

namespace {

using Item = std::int32_t;

template <class T, class Metric>
using Annoy = ::AnnoyIndex<Item, T, Metric, Kiss64Random, AnnoyIndexSingleThreadedBuildPolicy>;

// A (value, item) entry of the search's queue and of its ranking of the
// collected items, compared as the pair is: by value, then by item. Float
// values and the item are packed into one 64-bit word whose unsigned order is
// exactly that order, which makes a comparison one instruction; the walk
// spends much of its time comparing queue entries. Other value types keep the
// pair.
template <class T>
struct Entries {
  using Entry = std::pair<T, Item>;
  static Entry make(T value, Item item) { return {value, item}; }
  static T value(const Entry& e) { return e.first; }
  static Item item(const Entry& e) { return e.second; }
};

template <>
struct Entries<float> {
  using Entry = std::uint64_t;
  static Entry make(float value, Item item) {
    // + 0.0f turns -0 into +0: the pair calls them equal and so must the key.
    std::uint32_t b = std::bit_cast<std::uint32_t>(value + 0.0f);
    b = (b & sign) != 0 ? ~b : (b | sign);
    return (Entry{b} << 32) | static_cast<std::uint32_t>(item);  // items and nodes are >= 0
  }
  static float value(Entry e) {
    std::uint32_t b = static_cast<std::uint32_t>(e >> 32);
    b = (b & sign) != 0 ? (b & ~sign) : ~b;
    return std::bit_cast<float>(b);
  }
  static Item item(Entry e) { return static_cast<Item>(static_cast<std::uint32_t>(e)); }

 private:
  static constexpr std::uint32_t sign = 0x80000000u;
};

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

// How trees are split: Annoy's own rule for each metric, and for Euclidean
// the same two-means rule and sides with the sums above.
template <class Metric>
struct TreeSplit : Metric {};

template <>
struct TreeSplit<Euclidean> : Euclidean {
  template <typename S, typename T>
  static T distance(const Euclidean::Node<S, T>* x, const Euclidean::Node<S, T>* y, int f) {
    return eight_lane_squared_distance(x->v, y->v, f);
  }
  template <typename S, typename T, typename Random>
  static void create_split(const std::vector<Euclidean::Node<S, T>*>& nodes, int f, std::size_t s, Random& random,
                           Euclidean::Node<S, T>* n) {
    std::vector<unsigned char> storage(2 * s, 0);
    auto* p = reinterpret_cast<Euclidean::Node<S, T>*>(storage.data());
    auto* q = reinterpret_cast<Euclidean::Node<S, T>*>(storage.data() + s);
    two_means<T, Random, TreeSplit<Euclidean>, Euclidean::Node<S, T>>(nodes, f, random, false, p, q);
    for (int z = 0; z < f; z++) n->v[z] = p->v[z] - q->v[z];
    Base::normalize<T, Euclidean::Node<S, T>>(n, f);
    n->a = 0.0;
    for (int z = 0; z < f; z++) n->a += -n->v[z] * (p->v[z] + q->v[z]) / 2;
  }
  template <typename S, typename T, typename Random>
  static bool side(const Euclidean::Node<S, T>* n, const T* y, int f, Random& random) {
    const T margin = n->a + eight_lane_dot(n->v, y, f);
    if (margin != 0) return margin > 0;
    return random.flip() != 0;
  }
};

// The walk's queue: always yields its largest entry. Generic form: a binary
// heap.
template <class T>
class WalkQueue {
 public:
  using Entry = typename Entries<T>::Entry;
  void clear() { heap_.clear(); }
  bool empty() const { return heap_.empty(); }
  void push(Entry e) {
    heap_.push_back(e);
    std::push_heap(heap_.begin(), heap_.end());
  }
  Entry pop() {
    std::pop_heap(heap_.begin(), heap_.end());
    const Entry e = heap_.back();
    heap_.pop_back();
    return e;
  }

 private:
  std::vector<Entry> heap_;
};

// For packed float entries a radix heap, which suits the walk: a child's
// priority never exceeds its parent's, so almost every entry pushed is no
// larger than the last one taken, and such a queue costs a few instructions
// per entry where a binary heap spends many mispredicted branches. Entries are
// stored complemented (the largest entry is the smallest word). A pushed entry
// larger than the last one taken (a child inheriting its parent's priority
// with a higher node number) goes to a small heap that is emptied first: all
// it holds is larger than anything in the radix part.
template <>
class WalkQueue<float> {
 public:
  using Entry = std::uint64_t;
  void clear() {
    for (auto& b : buckets_) b.clear();
    ahead_.clear();
    last_ = 0;
    size_ = 0;
    filled_ = 0;
  }
  bool empty() const { return size_ == 0; }
  void push(Entry e) {
    ++size_;
    const Entry x = ~e;
    if (x < last_) {
      ahead_.push_back(x);
      std::push_heap(ahead_.begin(), ahead_.end(), std::greater<>());
    } else {
      put(x);
    }
  }
  Entry pop() {
    --size_;
    if (!ahead_.empty()) {
      std::pop_heap(ahead_.begin(), ahead_.end(), std::greater<>());
      const Entry x = ahead_.back();
      ahead_.pop_back();
      return ~x;
    }
    if (buckets_[0].empty()) {
      const std::size_t i = static_cast<std::size_t>(std::countr_zero(filled_)) + 1;
      auto& from = buckets_[i];
      last_ = *std::min_element(from.begin(), from.end());
      filled_ &= filled_ - 1;  // bucket i is the lowest filled one
      for (const Entry x : from) put(x);
      from.clear();
    }
    const Entry x = buckets_[0].back();
    buckets_[0].pop_back();
    return ~x;
  }

 private:
  // Bucket 0 holds the word equal to the last one taken; bucket b > 0 the words
  // whose highest bit differing from it is bit b - 1. Words put back from a
  // bucket land in lower ones, so the lowest filled bucket is emptied whole.
  void put(Entry x) {
    if (x == last_) {
      buckets_[0].push_back(x);
      return;
    }
    const int b = 64 - std::countl_zero(x ^ last_);
    buckets_[static_cast<std::size_t>(b)].push_back(x);
    filled_ |= std::uint64_t{1} << (b - 1);
  }
  std::array<std::vector<Entry>, 65> buckets_;
  std::vector<Entry> ahead_;
  Entry last_ = 0;
  std::size_t size_ = 0;
  std::uint64_t filled_ = 0;  // bit b - 1 set: bucket b > 0 holds words
};

// Annoy's index, with its trees built side by side (build_trees) and a second
// way to ask it for an item's nearest items: the same best-first walk over
// the same trees, stopping at the same point, and the same distances, so the
// answer is Annoy's own; only the bookkeeping is cheaper. Annoy collects every
// leaf's items (repeats included), sorts them to drop repeats and measures one
// item at a time; here repeats are dropped as they arrive (a per-item stamp),
// the queue is a radix queue of packed entries, the item vectors are fetched
// ahead of use, and Euclidean distances to four items are summed side by
// side, each in the very order Annoy sums one. The closest items are then
// taken by the same (distance, item) order, which has no ties, so the order
// in which the items were measured does not matter.
template <class T, class Metric>
class Searchable final : public Annoy<T, Metric> {
  using Base = Annoy<T, Metric>;
  using Node = typename Base::Node;
  using D = Metric;
  using E = Entries<T>;
  using Entry = typename E::Entry;
  using Split = TreeSplit<Metric>;

 public:
  using Base::Base;

  // Builds q trees as Annoy's build does, except that tree t draws from a
  // generator of its own, seeded from the index seed and t, so the trees can
  // be built side by side and still depend on the seed alone, never on the
  // number of threads. Each tree's split nodes are numbered after those of
  // the trees before it, as a one-thread build numbers them.
  void build_trees(int q) {
    const auto n_items = static_cast<std::size_t>(this->_n_items);
    D::template preprocess<T, Item, Node>(this->_nodes, this->_s, this->_n_items, this->_f);
    std::vector<Item> indices;
    for (Item i = 0; i < this->_n_items; ++i) {
      if (node(i)->n_descendants >= 1) indices.push_back(i);
    }
    std::vector<Tree> trees(static_cast<std::size_t>(std::max(q, 0)));
    parallel_for(static_cast<std::int64_t>(trees.size()), [&](std::int64_t t) {
      Tree& tree = trees[static_cast<std::size_t>(t)];
      Kiss64Random random(Rng(static_cast<std::uint64_t>(this->_seed) + static_cast<std::uint64_t>(t)).next());
      tree.root = make_tree(tree, indices, true, random);
    });

    std::size_t total = 0;
    for (const Tree& tree : trees) total += tree.count;
    if (n_items + total + trees.size() > static_cast<std::size_t>(std::numeric_limits<Item>::max())) {
      throw std::length_error("The neighbour index would need more nodes than it can number");
    }
    this->_n_nodes = this->_n_items;
    this->_allocate_size(static_cast<Item>(n_items + total + trees.size()));
    this->_roots.clear();
    for (Tree& tree : trees) {
      // Local numbers start at n_items; the tree's block starts at _n_nodes.
      const Item shift = this->_n_nodes - this->_n_items;
      for (std::size_t k = 0; k < tree.count; ++k) {
        Node* placed = this->_get(this->_n_nodes + static_cast<Item>(k));
        std::memcpy(placed, tree.nodes.data() + k * this->_s, this->_s);
        if (tree.split[k]) {
          for (Item& child : placed->children) {
            if (child >= this->_n_items) child += shift;
          }
        }
      }
      this->_roots.push_back(tree.root >= this->_n_items ? tree.root + shift : tree.root);
      this->_n_nodes += static_cast<Item>(tree.count);
      tree = Tree{};
    }
    // Annoy keeps a copy of the roots at the end of the array.
    for (std::size_t r = 0; r < this->_roots.size(); ++r) {
      std::memcpy(this->_get(this->_n_nodes + static_cast<Item>(r)), this->_get(this->_roots[r]), this->_s);
    }
    this->_n_nodes += static_cast<Item>(this->_roots.size());
    this->_built = true;
  }

  void search(Item item, std::size_t count, std::vector<Item>& out, std::vector<float>& distances) const {
    search_vector(node(item)->v, count, out, distances);
  }

  // The same walk around any vector, as Annoy's search by vector makes it.
  void search_vector(const T* vector, std::size_t count, std::vector<Item>& out, std::vector<float>& distances) const {
    out.clear();
    distances.clear();
    Scratch& w = scratch();
    const int f = this->_f;
    if (w.query.size() < this->_s) w.query.assign(this->_s, 0);
    Node* query = reinterpret_cast<Node*>(w.query.data());
    D::template zero_value<Node>(query);
    std::memcpy(query->v, vector, sizeof(T) * static_cast<std::size_t>(f));
    D::init_node(query, f);

    const std::size_t search_k = count * this->_roots.size();
    // An item is a repeat when its mark holds this search's stamp. Items of a
    // leaf are close in locality order, so the marks they touch are too.
    if (w.mark.size() != static_cast<std::size_t>(this->_n_items) || w.stamp == ~std::uint32_t{0}) {
      w.mark.assign(static_cast<std::size_t>(this->_n_items), 0);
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

    auto& queue = w.queue;
    queue.clear();
    for (const Item root : this->_roots) queue.push(E::make(D::template pq_initial_value<T>(), root));
    while (collected < search_k && !queue.empty()) {
      const Entry top = queue.pop();
      const T d = E::value(top);
      const Item i = E::item(top);
      const Node* nd = node(i);
      if (nd->n_descendants == 1 && i < this->_n_items) {
        collect(i);
      } else if (nd->n_descendants <= this->_K) {
        // A leaf keeps its items in the node's storage past the two-entry
        // `children` array; reach them through a pointer, as the index does.
        const Item* items = nd->children;
        for (Item c = 0; c < nd->n_descendants; ++c) collect(items[c]);
      } else {
        const T margin = D::margin(nd, query->v, f);
        // The nearer child is usually taken next and the other soon after.
        prefetch(nd->children[0]);
        prefetch(nd->children[1]);
        queue.push(E::make(D::pq_distance(d, margin, 1), nd->children[1]));
        queue.push(E::make(D::pq_distance(d, margin, 0), nd->children[0]));
      }
    }

    measure(query, w);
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
  // One tree's own nodes while it is built; local node k is numbered
  // _n_items + k.
  struct Tree {
    std::vector<unsigned char> nodes;
    std::vector<bool> split;
    std::size_t count = 0;
    Item root = 0;
  };

  Item add_node(Tree& tree, const Node* content, bool split) {
    tree.nodes.resize((tree.count + 1) * this->_s);
    std::memcpy(tree.nodes.data() + tree.count * this->_s, content, this->_s);
    tree.split.push_back(split);
    return this->_n_items + static_cast<Item>(tree.count++);
  }

  // Annoy's recursive split, step for step, with the nodes kept in `tree`.
  Item make_tree(Tree& tree, const std::vector<Item>& indices, bool is_root, Kiss64Random& random) {
    const std::size_t K = static_cast<std::size_t>(this->_K);
    if (indices.size() == 1 && !is_root) return indices[0];
    std::vector<unsigned char> storage(this->_s, 0);
    Node* m = reinterpret_cast<Node*>(storage.data());
    if (indices.size() <= K &&
        (!is_root || static_cast<std::size_t>(this->_n_items) <= K || indices.size() == 1)) {
      m->n_descendants = is_root ? this->_n_items : static_cast<Item>(indices.size());
      if (!indices.empty()) std::memcpy(m->children, indices.data(), indices.size() * sizeof(Item));
      return add_node(tree, m, false);
    }

    std::vector<Node*> children;
    children.reserve(indices.size());
    for (const Item j : indices) children.push_back(this->_get(j));
    std::vector<Item> sides[2];
    for (int attempt = 0; attempt < 3; ++attempt) {
      sides[0].clear();
      sides[1].clear();
      Split::create_split(children, this->_f, this->_s, random, m);
      for (const Item j : indices) sides[Split::side(m, node(j)->v, this->_f, random) ? 1 : 0].push_back(j);
      if (this->_split_imbalance(sides[0], sides[1]) < 0.95) break;
    }
    // No plane separates them: sides at random, as a last resort.
    while (this->_split_imbalance(sides[0], sides[1]) > 0.99) {
      sides[0].clear();
      sides[1].clear();
      for (int z = 0; z < this->_f; ++z) m->v[z] = 0;
      for (const Item j : indices) sides[random.flip()].push_back(j);
    }
    const int flip = sides[0].size() > sides[1].size() ? 1 : 0;
    m->n_descendants = is_root ? this->_n_items : static_cast<Item>(indices.size());
    children = {};
    for (int side = 0; side < 2; ++side) {
      // The smaller side first, as Annoy does.
      m->children[side ^ flip] = make_tree(tree, sides[side ^ flip], false, random);
    }
    return add_node(tree, m, true);
  }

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

  const Node* node(Item i) const { return get_node_ptr<Item, Node>(this->_nodes, this->_s, i); }

  void prefetch(Item i) const {
    const char* p = reinterpret_cast<const char*>(node(i));
    for (std::size_t b = 0; b < this->_s; b += 64) __builtin_prefetch(p + b);
  }

  // Distances from the query to every collected item, as (distance, item).
  void measure(const Node* query, Scratch& w) const {
    constexpr std::size_t ahead = 8;
    const int f = this->_f;
    const auto& u = w.unique;
    auto& scored = w.scored;
    scored.clear();
    const std::size_t m = u.size();
    for (std::size_t r = 0; r < std::min(ahead, m); ++r) prefetch(u[r]);
    std::size_t r = 0;
#if !defined(USE_AVX) && !defined(USE_AVX512)
    // Annoy's plain Euclidean sum, four items at a time.
    if constexpr (std::is_same_v<Metric, Euclidean> && std::is_same_v<T, float>) {
      const float* x = query->v;
      for (; r + 4 <= m; r += 4) {
        for (std::size_t a = r + ahead; a < std::min(r + ahead + 4, m); ++a) prefetch(u[a]);
        const Node* n0 = node(u[r]);
        const Node* n1 = node(u[r + 1]);
        const Node* n2 = node(u[r + 2]);
        const Node* n3 = node(u[r + 3]);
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
      if (r + ahead < m) prefetch(u[r + ahead]);
      const Node* n = node(u[r]);
      if (n->n_descendants == 1) scored.push_back(E::make(D::distance(query, n, f), u[r]));
    }
  }
};

template <class T, class Metric>
class Typed final : public AnnoyIndex::Backend {
 public:
  explicit Typed(int words) : index_(words) {}
  void set_seed(std::uint64_t seed) override { index_.set_seed(seed); }
  void add(std::int32_t item, const void* packed) override {
    char* error = nullptr;
    if (!index_.add_item(item, static_cast<const T*>(packed), &error)) raise_annoy_error("adding an item", error);
  }
  void build(int n_trees) override { index_.build_trees(n_trees); }
  void nearest(std::int32_t item, std::size_t count, std::vector<std::int32_t>& out) const override {
    out.clear();
    index_.get_nns_by_item(item, count, -1, &out, nullptr);
  }
  void search(std::int32_t item, std::size_t count, std::vector<std::int32_t>& out,
              std::vector<float>& distances) const override {
    index_.search(item, count, out, distances);
  }
  void search_row(const void* packed, std::size_t count, std::vector<std::int32_t>& out,
                  std::vector<float>& distances) const override {
    index_.search_vector(static_cast<const T*>(packed), count, out, distances);
  }
  float distance(std::int32_t i, std::int32_t j) const override {
    return static_cast<float>(index_.get_distance(i, j));
  }

 private:
  Searchable<T, Metric> index_;
};

constexpr int bits_per_word = 64;

}  // namespace

AnnoyIndex::AnnoyIndex(const std::string& metric, int dim) : dim_(dim), hamming_(metric == "hamming") {
  if (dim < 1) throw std::invalid_argument("The neighbour index needs rows of at least one column");
  if (metric == "euclidean") {
    backend_ = std::make_unique<Typed<float, Euclidean>>(dim);
  } else if (metric == "manhattan") {
    backend_ = std::make_unique<Typed<float, Manhattan>>(dim);
  } else if (metric == "angular") {
    backend_ = std::make_unique<Typed<float, Angular>>(dim);
  } else if (hamming_) {
    backend_ = std::make_unique<Typed<std::uint64_t, Hamming>>((dim + bits_per_word - 1) / bits_per_word);
  } else {
    throw not_supported("Distance other than euclidean, manhattan,angular or hamming is not supported");
  }
}

AnnoyIndex::~AnnoyIndex() = default;

void AnnoyIndex::set_seed(std::uint64_t seed) { backend_->set_seed(seed); }

namespace {

// One bit per column, most significant first within each word, which is the
// order Annoy's Hamming splits read; the distance is then the number of
// columns whose zero/non-zero state differs.
void pack_bits(std::span<const float> row, std::vector<std::uint64_t>& words) {
  words.assign((row.size() + bits_per_word - 1) / bits_per_word, 0);
  for (std::size_t c = 0; c < row.size(); ++c) {
    if (row[c] != 0.0f) words[c / bits_per_word] |= std::uint64_t{1} << (bits_per_word - 1 - c % bits_per_word);
  }
}

}  // namespace

void AnnoyIndex::add_item(std::int32_t item, std::span<const float> row) {
  if (row.size() != static_cast<std::size_t>(dim_)) {
    throw std::invalid_argument("Item " + std::to_string(item) + " has " + std::to_string(row.size()) +
                                " values; the index holds rows of " + std::to_string(dim_));
  }
  if (!hamming_) {
    backend_->add(item, row.data());
    return;
  }
  std::vector<std::uint64_t> words;
  pack_bits(row, words);
  backend_->add(item, words.data());
}

void AnnoyIndex::build(int n_trees) { backend_->build(n_trees); }

void AnnoyIndex::nearest(std::int32_t item, std::size_t count, std::vector<std::int32_t>& out) const {
  backend_->nearest(item, count, out);
  if (out.size() < count) {
    throw std::runtime_error("The neighbour index found " + std::to_string(out.size()) + " of the " +
                             std::to_string(count) + " items asked for around point " + std::to_string(item) +
                             " (counted from 0)");
  }
}

void AnnoyIndex::search(std::int32_t item, std::size_t count, std::vector<std::int32_t>& out,
                        std::vector<float>& distances) const {
  backend_->search(item, count, out, distances);
  if (out.size() < count) {
    throw std::runtime_error("The neighbour index found " + std::to_string(out.size()) + " of the " +
                             std::to_string(count) + " items asked for around point " + std::to_string(item) +
                             " (counted from 0)");
  }
}

void AnnoyIndex::search_row(std::span<const float> row, std::size_t count, std::vector<std::int32_t>& out,
                            std::vector<float>& distances) const {
  if (row.size() != static_cast<std::size_t>(dim_)) {
    throw std::invalid_argument("A row of " + std::to_string(row.size()) + " values cannot be searched in an index of rows of " +
                                std::to_string(dim_));
  }
  if (hamming_) {
    thread_local std::vector<std::uint64_t> words;
    pack_bits(row, words);
    backend_->search_row(words.data(), count, out, distances);
  } else {
    backend_->search_row(row.data(), count, out, distances);
  }
  if (out.size() < count) {
    throw std::runtime_error("The neighbour index found " + std::to_string(out.size()) + " of the " +
                             std::to_string(count) + " items asked for around a row");
  }
}

float AnnoyIndex::distance(std::int32_t i, std::int32_t j) const { return backend_->distance(i, j); }

}  // namespace tessel::detail
