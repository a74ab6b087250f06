// The one adapter between the library and the Annoy approximate
// nearest-neighbour index (internal). It picks Annoy's metric from the metric,
// packs rows for the Hamming index, and turns Annoy's C-style error reporting
// into exceptions. The trees are built by tree_build.hpp and searched by
// nearest_search.hpp; what they take from Annoy is listed in
// annoy_internals.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <tessel/matrix.hpp>
#include <tessel/model.hpp>

#include "linalg/metric.hpp"

namespace tessel::detail {

// What the stored form of an index's trees looks like for rows of `dim`
// values under `metric`: the most items a leaf holds (a tree node with more
// descendants is a split), and the 32-bit words of each split's plane.
struct TreeShape {
  std::int32_t leaf_capacity = 0;
  std::size_t plane_words = 0;
  // Under Hamming a split names one bit of the packed row: below this bound.
  std::uint64_t bits = 0;
};
TreeShape tree_shape(Metric metric, int dim);

// Checks trees in their stored form (the roots, descendants, links and
// planes of `trees`; item_rows is the caller's) against an index of
// `n_items` items of that shape, before anything is built from them: every
// tree node has at least one descendant; a leaf's items and a split's
// children are in range; a split's children are numbered below the split
// (so no walk can loop) and its descendant count is the sum of theirs; each
// root is a tree node with every item below it; the links and planes are
// exactly as long as the nodes need; the node numbers fit in 32 bits.
// Refuses (std::invalid_argument) with the first fault, naming the node.
void check_trees(const SearchTrees& trees, std::size_t n_items, const TreeShape& shape);

// Checks that item_rows (the row each item of stored trees holds) names each
// of the n fitted rows exactly once. Refuses (std::invalid_argument) with the
// first fault, naming the item, in words that follow "the " or "The stored ".
void check_item_rows(const std::vector<std::int32_t>& item_rows, std::size_t n);

class AnnoyIndex {
 public:
  // An empty index for rows of `dim` values under `metric`; dim < 1 raises
  // std::invalid_argument.
  AnnoyIndex(Metric metric, int dim);
  // The same, with the metric named ("euclidean", "manhattan", "angular" or
  // "hamming"); any other name raises tessel::not_supported.
  AnnoyIndex(const std::string& metric, int dim);
  ~AnnoyIndex();
  AnnoyIndex(const AnnoyIndex&) = delete;
  AnnoyIndex& operator=(const AnnoyIndex&) = delete;

  // Seed of the tree construction; without a call the index keeps Annoy's
  // own default seed.
  void set_seed(std::uint64_t seed);

  // Adds `row` (dim values) as item `item`. Under Hamming each value counts
  // as one bit: set when it is not 0.
  void add_item(std::int32_t item, std::span<const float> row);

  // Items 0 .. row_of.size() - 1 added at once, item i holding row
  // row_of[i] of X, on all threads: the index add_item would make, item by
  // item. A row number outside X is refused before anything is added.
  void add_rows(const FloatMatrix& X, std::span<const std::int32_t> row_of);

  // Builds `n_trees` trees in parallel with Annoy's splitting rule, each tree
  // drawing from its own generator seeded from the index seed and the tree's
  // number: the trees depend on the seed alone, never on the thread count.
  // `tree_done`, when given, is called on the calling thread only, as trees
  // are finished, with the fraction finished; what it throws stops the build
  // (trees not yet started are skipped) and propagates.
  void build(int n_trees, const std::function<void(double)>& tree_done = {});

  // The built trees in their stored form: fills the roots, descendants,
  // links and planes of `out` (not its item_rows).
  void export_trees(SearchTrees& out) const;

  // In place of build(): installs trees exported from an index of the same
  // metric, row length and items, after check_trees. The index then answers
  // exactly as the one the trees were exported from.
  void import_trees(const SearchTrees& trees);

  TreeShape shape() const;

  // Whether the index keeps every row exactly as add_item was given it, so
  // that copy_item can hand it back: all metrics but Hamming, whose rows are
  // kept as bits.
  bool holds_rows() const { return !hamming_; }
  // Item `item`'s row (dim values) into `out`; std::logic_error under Hamming.
  void copy_item(std::int32_t item, std::span<float> out) const;

  // The `count` items nearest to item `item`, nearest first, with Annoy's
  // default search effort. Thread-safe once built. An answer with fewer items
  // raises std::runtime_error: a short answer must never pass as a full one.
  void nearest(std::int32_t item, std::size_t count, std::vector<std::int32_t>& out) const;

  // The same answer as nearest(), with each item's distance as distance()
  // gives it, found faster: the search Annoy makes, with cheaper bookkeeping
  // and item vectors fetched ahead. Thread-safe once built.
  void search(std::int32_t item, std::size_t count, std::vector<std::int32_t>& out,
              std::vector<float>& distances) const;

  // search() for two items at once, with the answers search() gives each:
  // the two walks take turns, so that one's waits on memory and on its own
  // arithmetic are filled with the other's work. Thread-safe once built.
  void search_two(std::int32_t item_a, std::int32_t item_b, std::size_t count, std::vector<std::int32_t>& out_a,
                  std::vector<float>& distances_a, std::vector<std::int32_t>& out_b,
                  std::vector<float>& distances_b) const;

  // search() around a row that is not an item (dim values, read as add_item
  // reads them): the `count` items nearest to it, nearest first, with their
  // distances. Thread-safe once built; a short answer raises std::runtime_error.
  void search_row(std::span<const float> row, std::size_t count, std::vector<std::int32_t>& out,
                  std::vector<float>& distances) const;

  // Annoy's distance between two items under the metric (for Hamming the
  // number of differing bits), rounded to single precision. Thread-safe.
  float distance(std::int32_t i, std::int32_t j) const;

  // distance(i, j) for every j of `others`, into out[0 .. others.size()):
  // the others' rows are asked for together before any is measured, so that
  // their memory reads overlap. Thread-safe.
  void distances(std::int32_t i, std::span<const std::int32_t> others, float* out) const;

  class Backend;  // the metric-specific Annoy index behind the adapter

 private:
  std::unique_ptr<Backend> backend_;
  int dim_;
  bool hamming_;
};

}  // namespace tessel::detail
