// A fitted map kept for placing new rows on it: the preparation the fit gave
// its data, the prepared fitted rows with their local scales, the layout and
// the parameters, and the file form of all of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tessel/matrix.hpp>
#include <tessel/preparation.hpp>

namespace tessel {

// What a fit did to its data before the neighbour search, recorded so that
// new rows are prepared exactly the same way (never from their own range or
// means).
struct Preprocessing {
  enum class Kind : std::uint8_t {
    none = 0,       // rows used as given ("hamming", or pairs that were given or stored)
    normalise = 1,  // (x - lowest) / highest, then minus the column means
    reduce = 2,     // minus the column means, then onto the leading right singular vectors
  };
  Kind kind = Kind::none;
  std::size_t input_cols = 0;  // columns of the data the fit was given
  float lowest = 0.0f;         // normalise: smallest entry of the fitted data
  float highest = 1.0f;        // normalise: largest entry after subtracting `lowest`
  std::vector<float> means;    // normalise: means of the normalised columns; reduce: of the raw columns
  FloatMatrix components;      // reduce: input_cols x k right singular vectors, k <= 100

  // Columns of the prepared rows.
  std::size_t output_cols() const { return kind == Kind::reduce ? components.cols() : input_cols; }

  // New rows prepared with the recorded values. Refuses (std::invalid_argument)
  // rows with another number of columns, and any not-a-number or infinite entry
  // (naming its row and column counted from 1) unless the kind is `none`.
  // Each row is prepared on its own, so the result for a row does not depend
  // on the other rows or on the thread count.
  FloatMatrix apply(const FloatMatrix& X) const;

  friend bool operator==(const Preprocessing&, const Preprocessing&) = default;
};

// The neighbour index over a model's fitted rows in plain numbers, kept in
// the model file so that a loaded model searches at once instead of building
// the index again. Tree nodes are numbered after the items: node k of
// `descendants` is node item_rows.size() + k. A node with at most the leaf
// capacity of descendants is a leaf listing its items in `links`; any other
// is a split listing its two children in `links` and its plane in `planes`.
struct SearchTrees {
  std::vector<std::int32_t> item_rows;    // the fitted row each item of the index holds
  std::vector<std::int32_t> roots;        // node number of each tree's root
  std::vector<std::int32_t> descendants;  // items below each tree node
  std::vector<std::int32_t> links;        // children of splits, items of leaves, node after node
  std::vector<std::uint32_t> planes;      // the splits' planes, as the bits of their values

  friend bool operator==(const SearchTrees&, const SearchTrees&) = default;
};

// Everything placing new rows on a fitted map needs.
struct Model {
  // Parameters of the fit.
  int n_dims = 2;
  int n_neighbors = 10;
  int n_MN = 5;
  int n_FP = 20;
  double MN_ratio = 0.5;
  double FP_ratio = 2.0;
  std::string distance = "euclidean";
  double lr = 1.0;
  int num_iters = 450;
  bool apply_pca = true;
  std::optional<std::int64_t> random_state;  // the process-wide random state the fit ran with

  Preprocessing preprocessing;
  FloatMatrix rows;                 // the fitted rows as prepared, n x preprocessing.output_cols()
  std::vector<float> local_scales;  // n local scales of the fitted rows; empty: measured on first use
  FloatMatrix embedding;            // n x n_dims fitted layout; never moves
  // The search index over the fitted rows, as a loaded model file holds it;
  // empty: built from the rows on first use (and for the file).
  std::optional<SearchTrees> search_trees;

  // Filled by the command-line tool: the names of the measurement columns and
  // the amount subtracted from each layout column when it was written.
  std::vector<std::string> column_names;
  std::optional<std::vector<float>> shift;
  // The cytometry preparation of the fitted table (channels, compensation,
  // scales), applied as it is to every table placed on the map; empty in
  // models that were saved without one.
  std::optional<cytometry::Preparation> preparation;

  friend bool operator==(const Model&, const Model&) = default;
};

// Version of the model file this build writes and reads.
inline constexpr std::uint32_t model_format_version = 1;

// The model as one self-checking byte string (magic bytes, format version,
// byte order, sections, checksum). Refuses a model whose parts disagree in size.
// The search index goes with it: the model's own trees, or, when it holds
// none, the index a placement would build (which takes a build's time).
std::vector<std::uint8_t> model_to_bytes(const Model& model);

// Reads a model written by model_to_bytes, also by a build from before the
// search index was stored (search_trees then stays empty). Refuses (std::invalid_argument with
// a message naming what is wrong) anything else: another format version, a
// truncated or corrupted byte string, sizes that disagree with its length or
// with each other. Nothing is allocated from a count before the bytes for it
// are known to be there.
Model model_from_bytes(std::span<const std::uint8_t> bytes);

// model_to_bytes into a file through OutputFile, as every other output is
// written: a failure leaves whatever was at `path` intact, a replaced file
// keeps its mode, a symbolic link is followed and a pipe or device written in
// place. Failures raise std::runtime_error naming the path and the reason.
void save_model(const Model& model, const std::string& path);

// model_from_bytes of a whole file; the message of a refusal names the path.
Model load_model(const std::string& path);

}  // namespace tessel
