#include "annoy_index.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <stdexcept>
#include <utility>

#include <tessel/errors.hpp>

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
  virtual float distance(std::int32_t i, std::int32_t j) const = 0;
};

namespace {

using Item = std::int32_t;

template <class T, class Metric>
using Annoy = ::AnnoyIndex<Item, T, Metric, Kiss64Random, AnnoyIndexSingleThreadedBuildPolicy>;

// Annoy's index with a second way to ask it for an item's nearest items: the
// same best-first walk over the same trees, stopping at the same point, and
// the same distances, so the answer is Annoy's own; only the bookkeeping is
// cheaper. Annoy collects every leaf's items (repeats included), sorts them to
// drop repeats and measures one item at a time; here repeats are dropped by a
// small hash set as they arrive, the item vectors are fetched ahead of use,
// and Euclidean distances to four items are summed side by side, each in the
// very order Annoy sums one. The closest items are then taken by the same
// (distance, item) order, which has no ties, so the order in which the items
// were measured does not matter.
template <class T, class Metric>
class Searchable final : public Annoy<T, Metric> {
  using Base = Annoy<T, Metric>;
  using Node = typename Base::Node;
  using D = Metric;

 public:
  using Base::Base;

  void search(Item item, std::size_t count, std::vector<Item>& out, std::vector<float>& distances) const {
    out.clear();
    distances.clear();
    Scratch& w = scratch();
    const int f = this->_f;
    if (w.query.size() < this->_s) w.query.assign(this->_s, 0);
    Node* query = reinterpret_cast<Node*>(w.query.data());
    D::template zero_value<Node>(query);
    std::memcpy(query->v, node(item)->v, sizeof(T) * static_cast<std::size_t>(f));
    D::init_node(query, f);

    const std::size_t search_k = count * this->_roots.size();
    // Every pop adds at most _K items, so the walk collects fewer than
    // search_k + _K of them, repeats included.
    std::size_t slots = 64;
    while (slots < 2 * (search_k + static_cast<std::size_t>(this->_K))) slots *= 2;
    w.table.assign(slots, -1);
    const std::size_t mask = slots - 1;
    w.unique.clear();
    std::size_t collected = 0;
    auto collect = [&](Item j) {
      ++collected;
      std::size_t h = (static_cast<std::uint32_t>(j) * 2654435761u) & mask;
      while (w.table[h] != -1) {
        if (w.table[h] == j) return;
        h = (h + 1) & mask;
      }
      w.table[h] = j;
      w.unique.push_back(j);
    };

    auto& heap = w.heap;
    heap.clear();
    for (const Item root : this->_roots) {
      heap.emplace_back(D::template pq_initial_value<T>(), root);
      std::push_heap(heap.begin(), heap.end());
    }
    while (collected < search_k && !heap.empty()) {
      std::pop_heap(heap.begin(), heap.end());
      const auto [d, i] = heap.back();
      heap.pop_back();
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
        heap.emplace_back(D::pq_distance(d, margin, 1), nd->children[1]);
        std::push_heap(heap.begin(), heap.end());
        heap.emplace_back(D::pq_distance(d, margin, 0), nd->children[0]);
        std::push_heap(heap.begin(), heap.end());
      }
    }

    measure(query, w);
    auto& scored = w.scored;
    const std::size_t p = std::min(count, scored.size());
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(p), scored.end());
    for (std::size_t r = 0; r < p; ++r) {
      out.push_back(scored[r].second);
      distances.push_back(static_cast<float>(D::normalized_distance(scored[r].first)));
    }
  }

 private:
  struct Scratch {
    std::vector<unsigned char> query;
    std::vector<Item> table;
    std::vector<Item> unique;
    std::vector<std::pair<T, Item>> heap;
    std::vector<std::pair<T, Item>> scored;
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
        if (n0->n_descendants == 1) scored.emplace_back(d0, u[r]);
        if (n1->n_descendants == 1) scored.emplace_back(d1, u[r + 1]);
        if (n2->n_descendants == 1) scored.emplace_back(d2, u[r + 2]);
        if (n3->n_descendants == 1) scored.emplace_back(d3, u[r + 3]);
      }
    }
#endif
    for (; r < m; ++r) {
      if (r + ahead < m) prefetch(u[r + ahead]);
      const Node* n = node(u[r]);
      if (n->n_descendants == 1) scored.emplace_back(D::distance(query, n, f), u[r]);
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
  void build(int n_trees) override {
    char* error = nullptr;
    if (!index_.build(n_trees, 1, &error)) raise_annoy_error("building the trees", error);
  }
  void nearest(std::int32_t item, std::size_t count, std::vector<std::int32_t>& out) const override {
    out.clear();
    index_.get_nns_by_item(item, count, -1, &out, nullptr);
  }
  void search(std::int32_t item, std::size_t count, std::vector<std::int32_t>& out,
              std::vector<float>& distances) const override {
    index_.search(item, count, out, distances);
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

void AnnoyIndex::add_item(std::int32_t item, std::span<const float> row) {
  if (row.size() != static_cast<std::size_t>(dim_)) {
    throw std::invalid_argument("Item " + std::to_string(item) + " has " + std::to_string(row.size()) +
                                " values; the index holds rows of " + std::to_string(dim_));
  }
  if (!hamming_) {
    backend_->add(item, row.data());
    return;
  }
  // One bit per column, most significant first within each word, which is the
  // order Annoy's Hamming splits read; the distance is then the number of
  // columns whose zero/non-zero state differs.
  std::vector<std::uint64_t> words((row.size() + bits_per_word - 1) / bits_per_word, 0);
  for (std::size_t c = 0; c < row.size(); ++c) {
    if (row[c] != 0.0f) words[c / bits_per_word] |= std::uint64_t{1} << (bits_per_word - 1 - c % bits_per_word);
  }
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

float AnnoyIndex::distance(std::int32_t i, std::int32_t j) const { return backend_->distance(i, j); }

}  // namespace tessel::detail
