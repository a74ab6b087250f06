#include <bit>
#include <tessel/model.hpp>
#include <tessel/tessel.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include "model_fixtures.hpp"
#include "index/annoy_index.hpp"
#include "model/transform.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using model_fixtures::mixture;
using tessel::FloatMatrix;
using tessel::Model;

// A fresh, empty folder for one test.
fs::path scratch_folder(const std::string& name) {
  // The process id keeps runs of several builds on one machine apart.
  const fs::path dir = fs::temp_directory_path() / ("tessel_model_test_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Model fitted_model(const model_fixtures::Case& c) {
  Model model = *model_fixtures::fitted(c.X, c.distance).model_;
  for (std::size_t k = 0; k < c.X.cols(); ++k) model.column_names.push_back("marker " + std::to_string(k));
  model.shift = std::vector<float>{-3.25f, 0.5f};
  return model;
}

// The model as it was before its search index was attached.
Model without_trees(Model m) {
  m.search_trees.reset();
  return m;
}

// The bytes a build from before the search index was stored would have
// written for the same model: the same file less its last section.
Bytes without_tree_section(const Bytes& b);

// ---------------------------------------------------------------------------
// Round trip

class RoundTrip : public ::testing::TestWithParam<int> {};

// Every field comes back identical, through bytes and through a file, and the
// loaded model places new rows exactly as the fitted one does.
TEST_P(RoundTrip, EveryFieldAndEveryPlacementIdentical) {
  const auto cases = model_fixtures::preparation_cases();
  const auto& c = cases[static_cast<std::size_t>(GetParam())];
  const Model model = fitted_model(c);
  ASSERT_FALSE(model.rows.empty());

  const Model from_bytes = tessel::model_from_bytes(tessel::model_to_bytes(model));
  // The file carries the very trees a placement would build.
  ASSERT_TRUE(from_bytes.search_trees.has_value());
  EXPECT_TRUE(*from_bytes.search_trees == tessel::detail::placement_trees(model));
  EXPECT_TRUE(without_trees(from_bytes) == model);
  EXPECT_EQ(from_bytes.preprocessing, model.preprocessing);
  EXPECT_EQ(from_bytes.rows, model.rows);
  EXPECT_EQ(from_bytes.local_scales, model.local_scales);
  EXPECT_EQ(from_bytes.column_names, model.column_names);

  const fs::path dir = scratch_folder("round_trip_" + c.name);
  tessel::save_model(model, (dir / "map.tslm").string());
  const Model from_file = tessel::load_model((dir / "map.tslm").string());
  EXPECT_TRUE(from_file == from_bytes);
  // Written again, a loaded model gives the same bytes.
  EXPECT_EQ(tessel::model_to_bytes(from_file), tessel::model_to_bytes(model));

  // A file from before the index was stored loads without trees and builds
  // the same index; all three place new rows bit for bit alike.
  const Model old_file = tessel::model_from_bytes(without_tree_section(tessel::model_to_bytes(model)));
  EXPECT_FALSE(old_file.search_trees.has_value());
  EXPECT_TRUE(old_file == model);

  FloatMatrix fresh = c.X;
  for (float& v : fresh.values()) v = c.distance == "hamming" ? 1.0f - v : v + 0.25f;
  const std::uint64_t base = tessel::detail::placement_base(model);
  const FloatMatrix placed =
      tessel::detail::transform_rows(model, tessel::detail::build_placement_index(model), fresh, base);
  for (const Model* loaded : {&from_file, &old_file}) {
    const auto index = tessel::detail::build_placement_index(*loaded);
    EXPECT_EQ(index.index.row_of_item, tessel::detail::build_placement_index(model).index.row_of_item);
    EXPECT_EQ(tessel::detail::transform_rows(*loaded, index, fresh, base), placed);
  }
}

INSTANTIATE_TEST_SUITE_P(Preparations, RoundTrip, ::testing::Values(0, 1, 2), [](const auto& info) {
  return model_fixtures::preparation_cases()[static_cast<std::size_t>(info.param)].name;
});

// The estimator saves what its fit kept and loads into an estimator with the
// fit's parameters and layout; there is nothing to save before a fit.
TEST(EstimatorModel, SaveAndLoadThroughTheEstimator) {
  tessel::Params p;
  p.n_neighbors = 8;
  p.MN_ratio = 0.75;
  p.FP_ratio = 2.5;
  p.distance = "manhattan";
  p.lr = 0.5;
  p.num_iters = 40;
  p.random_state = 21;
  tessel::Tessel estimator(p);
  EXPECT_THROW(estimator.save_to_bytes(), std::logic_error);
  estimator.fit(mixture(150, 4, 3, 5.0f, 8));

  const fs::path dir = scratch_folder("estimator");
  estimator.save((dir / "m").string());
  for (const tessel::Tessel& loaded :
       {tessel::Tessel::load((dir / "m").string()), tessel::Tessel::load_from_bytes(estimator.save_to_bytes())}) {
    EXPECT_EQ(loaded.n_neighbors, 8);
    EXPECT_EQ(loaded.n_MN, 6);
    EXPECT_EQ(loaded.n_FP, 20);
    EXPECT_EQ(loaded.MN_ratio, 0.75);
    EXPECT_EQ(loaded.distance, "manhattan");
    EXPECT_EQ(loaded.lr, 0.5);
    EXPECT_EQ(loaded.num_iters, 40);
    EXPECT_EQ(loaded.random_state, 21);
    EXPECT_EQ(loaded.embedding_, estimator.embedding_);
    ASSERT_TRUE(loaded.model_.has_value());
    EXPECT_TRUE(loaded.model_->search_trees.has_value());
    EXPECT_TRUE(without_trees(*loaded.model_) == *estimator.model_);
    EXPECT_FALSE(loaded.pair_neighbors.has_value());
  }
}

// ---------------------------------------------------------------------------
// Refusals

std::uint64_t fnv1a64(const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
  return h;
}

void put_le(Bytes& b, std::size_t at, std::uint64_t v, int width) {
  for (int k = 0; k < width; ++k) b[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
}

// A deliberately altered file with a valid checksum, so that the check under
// test is the one that has to catch it.
void reseal(Bytes& b) { put_le(b, b.size() - 8, fnv1a64(b.data(), b.size() - 8), 8); }

// Offset of the payload of the section tagged `tag`, walking the section
// headers (tag, zero, length) that follow the 32-byte file header.
std::size_t payload(const Bytes& b, const char* tag) {
  std::size_t at = 32;
  while (at + 16 <= b.size() - 8) {
    std::uint64_t length = 0;
    for (int k = 7; k >= 0; --k) length = (length << 8) | b[at + 8 + static_cast<std::size_t>(k)];
    if (std::memcmp(b.data() + at, tag, 4) == 0) return at + 16;
    at += 16 + length;
  }
  throw std::logic_error(std::string("no section ") + tag);
}

Bytes without_tree_section(const Bytes& b) {
  Bytes out(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(payload(b, "TREE") - 16));
  out.insert(out.end(), 8, 0);
  put_le(out, 16, out.size(), 8);
  put_le(out, 24, 7, 4);
  reseal(out);
  return out;
}

// Where the arrays of the TREE section start (at their u64 count), and the
// tree shape of the model the file holds.
struct TreeArrays {
  std::size_t items, roots, descendants, links, planes;
};

TreeArrays tree_arrays(const Bytes& b) {
  std::size_t at = payload(b, "TREE");
  std::size_t found[5];
  for (std::size_t& a : found) {
    a = at;
    std::uint64_t count = 0;
    for (int k = 7; k >= 0; --k) count = (count << 8) | b[at + static_cast<std::size_t>(k)];
    at += 8 + 4 * count;
  }
  return {found[0], found[1], found[2], found[3], found[4]};
}

std::int32_t get_i32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | b[at + static_cast<std::size_t>(k)];
  return static_cast<std::int32_t>(v);
}

// Value offset of entry k of the array whose count is at `array`.
std::size_t entry(std::size_t array, std::size_t k) { return array + 8 + 4 * k; }

// The first split node of the stored trees: its number among the tree nodes
// and the offset of its first child in the links.
struct SplitAt {
  std::size_t node, link;
};

SplitAt first_split(const Bytes& b, std::int32_t leaf_capacity) {
  const TreeArrays t = tree_arrays(b);
  std::size_t link = 0;
  for (std::size_t k = 0;; ++k) {
    const std::int32_t d = get_i32(b, entry(t.descendants, k));
    if (d > leaf_capacity) return {k, entry(t.links, link)};
    link += static_cast<std::size_t>(d);
  }
}

// The leaf capacity of the fixture's trees: 400 rows of 8 prepared columns.
std::int32_t fixture_leaf_capacity() { return tessel::detail::tree_shape(tessel::detail::Metric::euclidean, 8).leaf_capacity; }

struct Corruption {
  const char* name;
  std::function<void(Bytes&)> change;
  const char* message;
};

const Corruption corruptions[] = {
    {"wrong_magic", [](Bytes& b) { b[1] = 'X'; }, "magic bytes"},
    {"text_file", [](Bytes& b) { b = Bytes{'n', ',', 'x', '\n', '1', ',', '2', '\n'}; }, "magic bytes"},
    {"empty", [](Bytes& b) { b.clear(); }, "truncated: 0 bytes"},
    {"other_version", [](Bytes& b) { put_le(b, 8, 2, 4); }, "format version 2; this build reads version 1"},
    {"other_byte_order", [](Bytes& b) { put_le(b, 12, 0x04030201, 4); }, "byte-order mark"},
    {"truncated_in_magic", [](Bytes& b) { b.resize(5); }, "truncated: 5 bytes"},
    {"truncated_in_header", [](Bytes& b) { b.resize(20); }, "truncated: 20 bytes"},
    {"truncated_after_header", [](Bytes& b) { b.resize(32); }, "truncated: 32 bytes"},
    {"truncated_in_parameters", [](Bytes& b) { b.resize(60); }, "truncated: 60 bytes of the"},
    {"truncated_halfway", [](Bytes& b) { b.resize(b.size() / 2); }, "truncated"},
    {"truncated_in_checksum", [](Bytes& b) { b.pop_back(); }, "truncated"},
    {"appended_byte", [](Bytes& b) { b.push_back(0); }, "1 bytes beyond"},
    {"length_field_beyond_file", [](Bytes& b) { put_le(b, 16, b.size() + 4096, 8); }, "truncated"},
    {"flipped_checksum_byte", [](Bytes& b) { b[b.size() - 3] ^= 0x10; }, "checksum"},
    {"flipped_payload_byte", [](Bytes& b) { b[payload(b, "ROWS") + 100] ^= 0x01; }, "checksum"},
    {"section_length_beyond_file",
     [](Bytes& b) {
       put_le(b, payload(b, "ROWS") - 8, std::uint64_t{1} << 40, 8);
       reseal(b);
     },
     "section ROWS claims 1099511627776 bytes"},
    {"matrix_rows_beyond_file",
     [](Bytes& b) {
       put_le(b, payload(b, "ROWS"), std::uint64_t{1} << 40, 8);
       reseal(b);
     },
     "the fitted rows of 1099511627776 x 8 values needs more bytes"},
    {"matrix_size_overflowing",
     [](Bytes& b) {
       put_le(b, payload(b, "LAYT"), std::uint64_t{1} << 62, 8);
       put_le(b, payload(b, "LAYT") + 8, std::uint64_t{1} << 62, 8);
       reseal(b);
     },
     "the layout of"},
    {"array_count_beyond_file",
     [](Bytes& b) {
       put_le(b, payload(b, "SIGS"), std::numeric_limits<std::uint64_t>::max(), 8);
       reseal(b);
     },
     "the local scales claims 18446744073709551615 entries"},
    {"name_count_beyond_file",
     [](Bytes& b) {
       put_le(b, payload(b, "NAME"), std::uint64_t{1} << 60, 8);
       reseal(b);
     },
     "the column names claims"},
    {"section_missing",
     [](Bytes& b) {
       b[payload(b, "SIGS") - 16] = 'X';
       reseal(b);
     },
     "section SIGS is missing or out of order"},
    // Parameters a fit could not have produced (the fixture: 400 rows,
    // n_neighbors 10, MN_ratio 0.5, FP_ratio 2).
    {"pair_count_beyond_the_rows",
     [](Bytes& b) {
       put_le(b, payload(b, "PARM") + 8, 10000000, 4);
       put_le(b, payload(b, "PARM") + 20, std::bit_cast<std::uint64_t>(1e6), 8);
       reseal(b);
     },
     "n_MN is 10000000, more MN partners per row than the 400 fitted rows"},
    {"pair_count_at_the_int_limit",
     [](Bytes& b) {
       put_le(b, payload(b, "PARM") + 8, 0x7fffffff, 4);
       reseal(b);
     },
     "n_MN is 2147483647, not n_neighbors 10 x MN_ratio 0.5 rounded"},
    {"further_count_beyond_the_rows",
     [](Bytes& b) {
       put_le(b, payload(b, "PARM") + 12, 395, 4);
       put_le(b, payload(b, "PARM") + 28, std::bit_cast<std::uint64_t>(39.5), 8);
       reseal(b);
     },
     "n_FP is 395; the 400 fitted rows give between 1 and 390 further partners"},
    {"learning_rate_beyond_single_precision",
     [](Bytes& b) {
       put_le(b, payload(b, "PARM") + 36, std::bit_cast<std::uint64_t>(1e308), 8);
       reseal(b);
     },
     "the learning rate 1e+308 is beyond single precision"},
    {"one_layout_dimension",
     [](Bytes& b) {
       put_le(b, payload(b, "PARM"), 1, 4);
       reseal(b);
     },
     "n_dims is 1; a fit gives at least 2"},
    {"sizes_disagree",
     [](Bytes& b) {
       put_le(b, payload(b, "PARM"), 3, 4);  // n_dims 3 for a two-column layout
       reseal(b);
     },
     "the layout is 400 x 2 for 400 fitted rows and n_dims 3"},
    {"unknown_distance",
     [](Bytes& b) {
       b[payload(b, "PARM") + 20 + 24 + 10 + 8 + 5] = 'x';  // "euclidean" -> "euclixean"
       reseal(b);
     },
     "unknown distance \"euclixean\""},
    {"not_finite_row",
     [](Bytes& b) {
       put_le(b, payload(b, "ROWS") + 16 + 4 * 13, 0x7FC00000u, 4);
       reseal(b);
     },
     "a fitted row holds a value that is not finite"},
    {"other_section_count",
     [](Bytes& b) {
       put_le(b, 24, 6, 4);
       reseal(b);
     },
     "it has 6 sections; version 1 has 7 to 9"},
    {"tree_items_beyond_file",
     [](Bytes& b) {
       put_le(b, tree_arrays(b).items, std::uint64_t{1} << 61, 8);
       reseal(b);
     },
     "the search index's items claims 2305843009213693952 entries"},
    {"tree_links_beyond_file",
     [](Bytes& b) {
       put_le(b, tree_arrays(b).links, std::uint64_t{1} << 33, 8);
       reseal(b);
     },
     "the search index's links claims 8589934592 entries"},
    {"tree_item_held_twice",
     [](Bytes& b) {
       const TreeArrays t = tree_arrays(b);
       put_le(b, entry(t.items, 5), static_cast<std::uint32_t>(get_i32(b, entry(t.items, 4))), 4);
       reseal(b);
     },
     "the search index's item 5 holds row"},
    {"tree_root_not_a_tree_node",
     [](Bytes& b) {
       put_le(b, entry(tree_arrays(b).roots, 3), 17, 4);
       reseal(b);
     },
     "the search index: tree 3 has root 17, not a tree node"},
    {"tree_child_not_below_its_parent",
     [](Bytes& b) {
       const SplitAt split = first_split(b, fixture_leaf_capacity());
       put_le(b, split.link + 4, static_cast<std::uint32_t>(400 + split.node), 4);  // itself: a cycle
       reseal(b);
     },
     "not a node numbered below it"},
    {"tree_child_negative",
     [](Bytes& b) {
       put_le(b, first_split(b, fixture_leaf_capacity()).link, 0xFFFFFFFFu, 4);
       reseal(b);
     },
     "has child -1, not a node numbered below it"},
    {"tree_descendants_disagree",
     [](Bytes& b) {
       const std::size_t at = entry(tree_arrays(b).descendants, first_split(b, fixture_leaf_capacity()).node);
       put_le(b, at, static_cast<std::uint32_t>(get_i32(b, at) + 1), 4);
       reseal(b);
     },
     "items below it, its children hold"},
    {"tree_leaf_item_out_of_range",
     [](Bytes& b) {
       put_le(b, entry(tree_arrays(b).links, 0), 400, 4);  // the first node is a leaf
       reseal(b);
     },
     "tree node 400 lists item 400, outside 0 .. 399"},
    {"tree_node_without_items",
     [](Bytes& b) {
       put_le(b, entry(tree_arrays(b).descendants, 0), 0, 4);
       reseal(b);
     },
     "tree node 400 claims 0 items below it"},
};

class Refusal : public ::testing::TestWithParam<Corruption> {};

TEST_P(Refusal, NamesWhatIsWrong) {
  static const Bytes good = tessel::model_to_bytes(fitted_model(model_fixtures::preparation_cases()[0]));
  Bytes bad = good;
  GetParam().change(bad);
  try {
    tessel::model_from_bytes(bad);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr(GetParam().message));
  }
}

INSTANTIATE_TEST_SUITE_P(Corruptions, Refusal, ::testing::ValuesIn(corruptions),
                         [](const auto& info) { return std::string(info.param.name); });

// Under Hamming a split names a bit of the packed row; one beyond the row's
// words would be read outside it.
TEST(StoredTrees, RefusesAHammingSplitBeyondTheRow) {
  const auto c = model_fixtures::preparation_cases()[2];
  Bytes b = tessel::model_to_bytes(fitted_model(c));
  const std::int32_t words_bits = 64;  // 40 columns pack into one word
  put_le(b, entry(tree_arrays(b).planes, 0), static_cast<std::uint32_t>(words_bits), 4);
  reseal(b);
  EXPECT_THAT([&] { tessel::model_from_bytes(b); },
              ::testing::ThrowsMessage<std::invalid_argument>(::testing::HasSubstr("splits on bit 64 of rows of 64")));
}

// Refusals from a file name the file.
TEST(LoadFile, RefusalNamesThePath) {
  const fs::path dir = scratch_folder("load");
  write_file(dir / "notes.txt", Bytes{'h', 'e', 'l', 'l', 'o'});
  for (const fs::path& path : {dir / "notes.txt", dir / "missing.tslm", dir}) {
    try {
      tessel::load_model(path.string());
      FAIL() << path;
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("Cannot load the model \"" + path.string() + "\""));
    }
  }
}

// A save that fails leaves what was at the path as it was, and a save that
// succeeds replaces it whole and leaves no temporary file behind.
TEST(SaveFile, ReplacesWholeOrNotAtAll) {
  const fs::path dir = scratch_folder("save");
  const fs::path path = dir / "map.tslm";
  const Bytes before{'o', 'l', 'd'};
  write_file(path, before);
  Model model = fitted_model(model_fixtures::preparation_cases()[0]);

  Model broken = model;
  broken.shift = std::vector<float>{1.0f};  // one shift for two layout columns
  EXPECT_THROW(tessel::save_model(broken, path.string()), std::invalid_argument);
  EXPECT_EQ(read_file(path), before);
  EXPECT_THROW(tessel::save_model(model, (dir / "no_such_folder" / "m").string()), std::runtime_error);
  EXPECT_THROW(tessel::save_model(model, dir.string()), std::runtime_error);
  EXPECT_EQ(read_file(path), before);

  tessel::save_model(model, path.string());
  EXPECT_EQ(read_file(path), tessel::model_to_bytes(model));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
}

}  // namespace

namespace {

// The cytometry preparation travels with the map; files without its section
// (written before it existed) load with none, and a malformed one is refused.
TEST(CytometryPreparation, TravelsWithTheMapAndOlderFilesCarryNone) {
  Model model = fitted_model(model_fixtures::preparation_cases()[0]);
  tessel::cytometry::Preparation p;
  for (std::size_t k = 0; k < model.preprocessing.input_cols; ++k) {
    p.channels.push_back("marker " + std::to_string(k));
    tessel::cytometry::ChannelScale s;
    s.kind = tessel::cytometry::ScaleKind::logicle;
    s.logicle = {262144, 0.1 + 0.01 * static_cast<double>(k), 4.5, 0};
    s.W_estimated = true;
    p.scales.push_back(s);
  }
  p.spillover = tessel::cytometry::Spillover{{"marker 0", "marker 1"}, {1, 0.125, 0.0625, 1}};
  p.spillover_source = "$SPILL";
  model.preparation = p;
  const Bytes b = tessel::model_to_bytes(model);
  const Model back = tessel::model_from_bytes(b);
  ASSERT_TRUE(back.preparation.has_value());
  EXPECT_TRUE(*back.preparation == p);
  EXPECT_EQ(back.preparation->spillover_source, "$SPILL");

  // The same file as the previous build wrote it: everything up to the search index.
  Bytes older(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(payload(b, "CYTO") - 16));
  older.insert(older.end(), 8, 0);
  put_le(older, 16, older.size(), 8);
  put_le(older, 24, 8, 4);
  reseal(older);
  EXPECT_FALSE(tessel::model_from_bytes(older).preparation.has_value());
  EXPECT_FALSE(tessel::model_from_bytes(without_tree_section(b)).preparation.has_value());

  // A record naming fewer channels than the map has columns.
  Model wrong = model;
  wrong.preparation->channels.pop_back();
  wrong.preparation->scales.pop_back();
  EXPECT_THROW(tessel::model_to_bytes(wrong), std::invalid_argument);
  // A record whose text is damaged (same length, valid checksum).
  Bytes damaged = b;
  const std::size_t text = payload(damaged, "CYTO") + 1 + 8;
  damaged[text] = 'X';
  reseal(damaged);
  try {
    tessel::model_from_bytes(damaged);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("cytometry preparation is malformed"), std::string::npos) << e.what();
  }
}

}  // namespace
