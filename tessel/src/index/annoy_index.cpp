#include "index/annoy_index.hpp"

#include <algorithm>
#include <bit>
#include <type_traits>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "index/annoy_internals.hpp"
#include "index/nearest_search.hpp"
#include "system/parallel.hpp"
#include "index/tree_build.hpp"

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
  virtual void reserve_items(std::int32_t n) = 0;
  virtual void place_item(std::int32_t item, const void* packed) = 0;
  virtual void count_items(std::int32_t n) = 0;
  virtual void build(int n_trees, const std::function<void(double)>& tree_done) = 0;
  virtual void nearest(std::int32_t item, std::size_t count, std::vector<std::int32_t>& out) const = 0;
  virtual void search(std::int32_t item, std::size_t count, std::vector<std::int32_t>& out,
                      std::vector<float>& distances) const = 0;
  virtual void search_two(std::int32_t item_a, std::int32_t item_b, std::size_t count,
                          std::vector<std::int32_t>& out_a, std::vector<float>& distances_a,
                          std::vector<std::int32_t>& out_b, std::vector<float>& distances_b) const = 0;
  virtual void search_row(const void* packed, std::size_t count, std::vector<std::int32_t>& out,
                          std::vector<float>& distances) const = 0;
  virtual float distance(std::int32_t i, std::int32_t j) const = 0;
  virtual void distances(std::int32_t i, std::span<const std::int32_t> others, float* out) const = 0;
  virtual void copy_item(std::int32_t item, void* out) const = 0;
  virtual TreeShape shape() const = 0;
  virtual void export_trees(SearchTrees& out) const = 0;
  virtual void import_trees(const SearchTrees& trees) = 0;
};

namespace {

template <class T, class M>
class Typed final : public AnnoyIndex::Backend {
 public:
  explicit Typed(int words) : index_(words) {}
  void set_seed(std::uint64_t seed) override { index_.set_seed(seed); }
  void add(std::int32_t item, const void* packed) override {
    char* error = nullptr;
    if (!index_.add_item(item, static_cast<const T*>(packed), &error)) raise_annoy_error("adding an item", error);
  }
  void reserve_items(std::int32_t n) override { index_.reserve_items(n); }
  void place_item(std::int32_t item, const void* packed) override {
    index_.place_item(item, static_cast<const T*>(packed));
  }
  void count_items(std::int32_t n) override { index_.count_items(n); }
  void build(int n_trees, const std::function<void(double)>& tree_done) override {
    TreeBuilder<T, M>::build(index_, n_trees, tree_done);
  }
  void nearest(std::int32_t item, std::size_t count, std::vector<std::int32_t>& out) const override {
    out.clear();
    index_.get_nns_by_item(item, count, -1, &out, nullptr);
  }
  void search(std::int32_t item, std::size_t count, std::vector<std::int32_t>& out,
              std::vector<float>& distances) const override {
    NearestSearch<T, M>::run(index_, item, count, out, distances);
  }
  void search_two(std::int32_t item_a, std::int32_t item_b, std::size_t count, std::vector<std::int32_t>& out_a,
                  std::vector<float>& distances_a, std::vector<std::int32_t>& out_b,
                  std::vector<float>& distances_b) const override {
    NearestSearch<T, M>::run_two(index_, item_a, item_b, count, out_a, distances_a, out_b, distances_b);
  }
  void search_row(const void* packed, std::size_t count, std::vector<std::int32_t>& out,
                  std::vector<float>& distances) const override {
    NearestSearch<T, M>::run_vector(index_, static_cast<const T*>(packed), count, out, distances);
  }
  void distances(std::int32_t i, std::span<const std::int32_t> others, float* out) const override {
    for (const std::int32_t j : others) index_.prefetch_node(j);
    for (std::size_t t = 0; t < others.size(); ++t) out[t] = static_cast<float>(index_.get_distance(i, others[t]));
  }
  float distance(std::int32_t i, std::int32_t j) const override {
    return static_cast<float>(index_.get_distance(i, j));
  }
  void copy_item(std::int32_t item, void* out) const override { index_.get_item(item, static_cast<T*>(out)); }

  // A split's plane, word by word: Euclidean and Manhattan keep an offset
  // before the normal, Angular only the normal; Hamming's 64-bit words go low
  // half first.
  using Node = typename annoy::OpenIndex<T, M>::Node;
  static constexpr bool has_offset = requires(Node n) { n.a; };
  static constexpr std::size_t words_per_value = sizeof(T) / 4;

  TreeShape shape() const override {
    TreeShape out;
    out.leaf_capacity = index_.leaf_capacity();
    const auto f = static_cast<std::size_t>(index_.dim());
    out.plane_words = (has_offset ? 1 : 0) + f * words_per_value;
    if constexpr (std::is_same_v<M, annoy::Hamming>) out.bits = std::uint64_t{64} * f;
    return out;
  }

  void export_trees(SearchTrees& out) const override {
    const annoy::Item n_items = index_.item_count();
    const annoy::Item K = index_.leaf_capacity();
    const int f = index_.dim();
    const auto q = static_cast<annoy::Item>(index_.roots().size());
    // Tree nodes follow the items; copies of the roots close the array.
    const annoy::Item end = index_.node_count() - q;
    out.roots = index_.roots();
    out.descendants.clear();
    out.links.clear();
    out.planes.clear();
    for (annoy::Item i = n_items; i < end; ++i) {
      const Node* nd = index_.node(i);
      out.descendants.push_back(nd->n_descendants);
      if (nd->n_descendants <= K) {
        // A leaf's items run on past the two child slots into the rest of the
        // node, so they are copied as bytes, not indexed through the array.
        const std::size_t at = out.links.size();
        out.links.resize(at + static_cast<std::size_t>(nd->n_descendants));
        std::memcpy(out.links.data() + at, static_cast<const void*>(nd->children),
                    sizeof(annoy::Item) * static_cast<std::size_t>(nd->n_descendants));
        continue;
      }
      out.links.push_back(nd->children[0]);
      out.links.push_back(nd->children[1]);
      if constexpr (has_offset) out.planes.push_back(std::bit_cast<std::uint32_t>(nd->a));
      for (int z = 0; z < f; ++z) put_value(nd->v[z], out.planes);
    }
  }

  void import_trees(const SearchTrees& trees) override {
    const annoy::Item n_items = index_.item_count();
    check_trees(trees, static_cast<std::size_t>(n_items), shape());
    const annoy::Item K = index_.leaf_capacity();
    const int f = index_.dim();
    const std::size_t s = index_.node_bytes();
    index_.preprocess_items();
    const auto m = static_cast<annoy::Item>(trees.descendants.size());
    const auto q = static_cast<annoy::Item>(trees.roots.size());
    index_.start_trees(n_items + m + q);
    std::size_t link = 0, word = 0;
    for (annoy::Item k = 0; k < m; ++k) {
      Node* nd = index_.append_node();
      std::memset(static_cast<void*>(nd), 0, s);
      const std::int32_t d = trees.descendants[static_cast<std::size_t>(k)];
      nd->n_descendants = d;
      if (d <= K) {
        std::memcpy(nd->children, trees.links.data() + link, sizeof(annoy::Item) * static_cast<std::size_t>(d));
        link += static_cast<std::size_t>(d);
        continue;
      }
      nd->children[0] = trees.links[link++];
      nd->children[1] = trees.links[link++];
      if constexpr (has_offset) nd->a = std::bit_cast<T>(trees.planes[word++]);
      for (int z = 0; z < f; ++z) nd->v[z] = take_value(trees.planes, word);
    }
    for (const annoy::Item root : trees.roots) index_.add_root(root);
    for (const annoy::Item root : trees.roots) {
      Node* copy = index_.append_node();
      std::memcpy(static_cast<void*>(copy), index_.node(root), s);
    }
    index_.finish_trees();
  }

 private:
  static void put_value(T v, std::vector<std::uint32_t>& out) {
    if constexpr (sizeof(T) == 4) {
      out.push_back(std::bit_cast<std::uint32_t>(v));
    } else {
      const auto bits = static_cast<std::uint64_t>(v);
      out.push_back(static_cast<std::uint32_t>(bits));
      out.push_back(static_cast<std::uint32_t>(bits >> 32));
    }
  }
  static T take_value(const std::vector<std::uint32_t>& in, std::size_t& word) {
    if constexpr (sizeof(T) == 4) {
      return std::bit_cast<T>(in[word++]);
    } else {
      const std::uint64_t low = in[word++];
      const std::uint64_t high = in[word++];
      return static_cast<T>(low | (high << 32));
    }
  }

  annoy::OpenIndex<T, M> index_;
};

constexpr int bits_per_word = 64;

void require_full_answer(std::size_t found, std::size_t count, std::int32_t item) {
  if (found < count) {
    throw std::runtime_error("The neighbour index found " + std::to_string(found) + " of the " +
                             std::to_string(count) + " items asked for around point " + std::to_string(item) +
                             " (counted from 0)");
  }
}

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

TreeShape tree_shape(Metric metric, int dim) { return AnnoyIndex(metric, dim).shape(); }

AnnoyIndex::AnnoyIndex(Metric metric, int dim) : dim_(dim), hamming_(metric == Metric::hamming) {
  if (dim < 1) throw std::invalid_argument("The neighbour index needs rows of at least one column");
  switch (metric) {
    case Metric::euclidean: backend_ = std::make_unique<Typed<float, annoy::Euclidean>>(dim); break;
    case Metric::manhattan: backend_ = std::make_unique<Typed<float, annoy::Manhattan>>(dim); break;
    case Metric::angular: backend_ = std::make_unique<Typed<float, annoy::Angular>>(dim); break;
    case Metric::hamming:
      backend_ = std::make_unique<Typed<std::uint64_t, annoy::Hamming>>((dim + bits_per_word - 1) / bits_per_word);
      break;
  }
}

AnnoyIndex::AnnoyIndex(const std::string& metric, int dim) : AnnoyIndex(parse_metric(metric), dim) {}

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
  std::vector<std::uint64_t> words;
  pack_bits(row, words);
  backend_->add(item, words.data());
}

void AnnoyIndex::add_rows(const FloatMatrix& X, std::span<const std::int32_t> row_of) {
  if (X.cols() != static_cast<std::size_t>(dim_)) {
    throw std::invalid_argument("The rows have " + std::to_string(X.cols()) + " values; the index holds rows of " +
                                std::to_string(dim_));
  }
  const std::size_t n = row_of.size();
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("The neighbour index cannot number " + std::to_string(n) + " items");
  }
  for (std::size_t item = 0; item < n; ++item) {
    if (row_of[item] < 0 || static_cast<std::size_t>(row_of[item]) >= X.rows()) {
      throw std::invalid_argument("Item " + std::to_string(item) + " names row " + std::to_string(row_of[item]) +
                                  " of " + std::to_string(X.rows()));
    }
  }
  backend_->reserve_items(static_cast<std::int32_t>(n));
  // Rows are read in item order, which is not theirs: blocks of items to
  // whichever thread is free, each writing its own items' nodes.
  constexpr std::int64_t block = 4096;
  parallel_for_chunked((static_cast<std::int64_t>(n) + block - 1) / block, [&](std::int64_t b) {
    thread_local std::vector<std::uint64_t> words;
    const std::size_t end = std::min(n, static_cast<std::size_t>(b + 1) * block);
    for (std::size_t item = static_cast<std::size_t>(b) * block; item < end; ++item) {
      const std::span<const float> row = X.row(static_cast<std::size_t>(row_of[item]));
      if (hamming_) {
        pack_bits(row, words);
        backend_->place_item(static_cast<std::int32_t>(item), words.data());
      } else {
        backend_->place_item(static_cast<std::int32_t>(item), row.data());
      }
    }
  }, 1);
  backend_->count_items(static_cast<std::int32_t>(n));
}

void AnnoyIndex::build(int n_trees, const std::function<void(double)>& tree_done) {
  backend_->build(n_trees, tree_done);
}

void AnnoyIndex::nearest(std::int32_t item, std::size_t count, std::vector<std::int32_t>& out) const {
  backend_->nearest(item, count, out);
  require_full_answer(out.size(), count, item);
}

void AnnoyIndex::search(std::int32_t item, std::size_t count, std::vector<std::int32_t>& out,
                        std::vector<float>& distances) const {
  backend_->search(item, count, out, distances);
  require_full_answer(out.size(), count, item);
}

void AnnoyIndex::search_two(std::int32_t item_a, std::int32_t item_b, std::size_t count,
                            std::vector<std::int32_t>& out_a, std::vector<float>& distances_a,
                            std::vector<std::int32_t>& out_b, std::vector<float>& distances_b) const {
  backend_->search_two(item_a, item_b, count, out_a, distances_a, out_b, distances_b);
  require_full_answer(out_a.size(), count, item_a);
  require_full_answer(out_b.size(), count, item_b);
}

void AnnoyIndex::search_row(std::span<const float> row, std::size_t count, std::vector<std::int32_t>& out,
                            std::vector<float>& distances) const {
  if (row.size() != static_cast<std::size_t>(dim_)) {
    throw std::invalid_argument("A row of " + std::to_string(row.size()) +
                                " values cannot be searched in an index of rows of " + std::to_string(dim_));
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

void AnnoyIndex::distances(std::int32_t i, std::span<const std::int32_t> others, float* out) const {
  backend_->distances(i, others, out);
}

void AnnoyIndex::copy_item(std::int32_t item, std::span<float> out) const {
  if (hamming_) throw std::logic_error("A Hamming index keeps its rows as bits, not as the values it was given");
  if (out.size() != static_cast<std::size_t>(dim_)) {
    throw std::invalid_argument("copy_item: room for " + std::to_string(out.size()) + " values; the index holds rows of " +
                                std::to_string(dim_));
  }
  backend_->copy_item(item, out.data());
}

TreeShape AnnoyIndex::shape() const { return backend_->shape(); }

void AnnoyIndex::export_trees(SearchTrees& out) const { backend_->export_trees(out); }

void AnnoyIndex::import_trees(const SearchTrees& trees) { backend_->import_trees(trees); }

}  // namespace tessel::detail
