// Trees in their stored form, as a model file brings them: checked node by
// node before an index is built on them, since the file comes from outside.
#include "index/annoy_index.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessel::detail {

void check_item_rows(const std::vector<std::int32_t>& item_rows, std::size_t n) {
  if (item_rows.size() != n) {
    throw std::invalid_argument("search index holds " + std::to_string(item_rows.size()) + " items for " +
                                std::to_string(n) + " fitted rows");
  }
  std::vector<char> seen(n, 0);
  for (std::size_t item = 0; item < n; ++item) {
    const std::int32_t row = item_rows[item];
    if (row < 0 || static_cast<std::size_t>(row) >= n || seen[static_cast<std::size_t>(row)]) {
      throw std::invalid_argument("search index's item " + std::to_string(item) + " holds row " +
                                  std::to_string(row) + ", out of range or held twice");
    }
    seen[static_cast<std::size_t>(row)] = 1;
  }
}

void check_trees(const SearchTrees& trees, std::size_t n_items, const TreeShape& shape) {
  auto bad = [](const std::string& why) { throw std::invalid_argument("the search index: " + why); };
  const std::size_t m = trees.descendants.size(), q = trees.roots.size();
  const auto limit = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  if (n_items < 1 || n_items > limit || m > limit - n_items || q > limit - n_items - m) {
    bad(std::to_string(n_items) + " items and " + std::to_string(m) + " tree nodes cannot be numbered");
  }
  if (q < 1) bad("it has no trees");
  if (shape.leaf_capacity < 1 || shape.plane_words < 1) bad("no tree shape for these rows");
  const auto K = static_cast<std::int64_t>(shape.leaf_capacity);
  const auto items = static_cast<std::int64_t>(n_items);
  auto node_name = [&](std::size_t k) { return "tree node " + std::to_string(n_items + k); };
  // Items below a node, read only for nodes already checked.
  auto below = [&](std::int64_t c) -> std::int64_t {
    return c < items ? 1 : trees.descendants[static_cast<std::size_t>(c - items)];
  };
  std::size_t link = 0, word = 0;
  for (std::size_t k = 0; k < m; ++k) {
    const std::int64_t d = trees.descendants[k];
    if (d < 1 || d > items) {
      bad(node_name(k) + " claims " + std::to_string(d) + " items below it, of " + std::to_string(n_items));
    }
    const auto self = static_cast<std::int64_t>(n_items + k);
    if (d <= K) {
      if (static_cast<std::size_t>(d) > trees.links.size() - link) bad(node_name(k) + ": the leaf lists run out");
      for (std::int64_t c = 0; c < d; ++c) {
        const std::int32_t item = trees.links[link++];
        if (item < 0 || item >= items) {
          bad(node_name(k) + " lists item " + std::to_string(item) + ", outside 0 .. " + std::to_string(items - 1));
        }
      }
      continue;
    }
    if (trees.links.size() - link < 2) bad(node_name(k) + ": the child lists run out");
    std::int64_t sum = 0;
    for (int side = 0; side < 2; ++side) {
      const std::int64_t c = trees.links[link++];
      if (c < 0 || c >= self) {
        bad(node_name(k) + " has child " + std::to_string(c) + ", not a node numbered below it");
      }
      sum += below(c);
    }
    if (sum != d) {
      bad(node_name(k) + " claims " + std::to_string(d) + " items below it, its children hold " +
          std::to_string(sum));
    }
    if (trees.planes.size() - word < shape.plane_words) bad(node_name(k) + ": the planes run out");
    if (shape.bits != 0) {
      // The split's bit is the first 64-bit word of its plane.
      const std::uint64_t bit = trees.planes[word] | (std::uint64_t{trees.planes[word + 1]} << 32);
      if (bit >= shape.bits) {
        bad(node_name(k) + " splits on bit " + std::to_string(bit) + " of rows of " + std::to_string(shape.bits));
      }
    }
    word += shape.plane_words;
  }
  if (link != trees.links.size()) {
    bad(std::to_string(trees.links.size() - link) + " links beyond what the tree nodes use");
  }
  if (word != trees.planes.size()) {
    bad(std::to_string(trees.planes.size() - word) + " plane values beyond what the splits use");
  }
  for (std::size_t t = 0; t < q; ++t) {
    const std::int64_t root = trees.roots[t];
    if (root < items || root >= items + static_cast<std::int64_t>(m)) {
      bad("tree " + std::to_string(t) + " has root " + std::to_string(root) + ", not a tree node");
    }
    if (below(root) != items) {
      bad("tree " + std::to_string(t) + " holds " + std::to_string(below(root)) + " of the " +
          std::to_string(n_items) + " items");
    }
  }
}

}  // namespace tessel::detail
