#include "annoy_index.hpp"

#include <cstdlib>
#include <stdexcept>

#include "annoy_internals.hpp"
#include "nearest_search.hpp"
#include "tree_build.hpp"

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
  virtual void build(int n_trees, const std::function<void(double)>& tree_done) = 0;
  virtual void nearest(std::int32_t item, std::size_t count, std::vector<std::int32_t>& out) const = 0;
  virtual void search(std::int32_t item, std::size_t count, std::vector<std::int32_t>& out,
                      std::vector<float>& distances) const = 0;
  virtual void search_row(const void* packed, std::size_t count, std::vector<std::int32_t>& out,
                          std::vector<float>& distances) const = 0;
  virtual float distance(std::int32_t i, std::int32_t j) const = 0;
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
  void search_row(const void* packed, std::size_t count, std::vector<std::int32_t>& out,
                  std::vector<float>& distances) const override {
    NearestSearch<T, M>::run_vector(index_, static_cast<const T*>(packed), count, out, distances);
  }
  float distance(std::int32_t i, std::int32_t j) const override {
    return static_cast<float>(index_.get_distance(i, j));
  }

 private:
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

}  // namespace tessel::detail
