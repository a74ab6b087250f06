// The model file: one self-checking byte string holding a fitted map.
//
// Layout (every number little-endian, whatever the machine):
//   header, 32 bytes:
//     0  magic      89 54 53 4C 4D 0D 0A 1A  ("\x89TSLM\r\n\x1a": a text-mode
//                   transfer or a truncated copy shows in the first bytes)
//     8  u32        format version
//     12 u32        byte-order mark 0x01020304 (reads 04 03 02 01)
//     16 u64        length of the whole file in bytes
//     24 u32        number of sections
//     28 u32        zero
//   sections, in this order, each a u32 tag, a u32 zero, a u64 payload length
//   and the payload:
//     PARM  i32 n_dims, n_neighbors, n_MN, n_FP, num_iters; f64 MN_ratio,
//           FP_ratio, lr; u8 apply_pca, u8 has random state, i64 random state;
//           text distance
//     PREP  u8 kind, u64 input columns, f32 lowest, f32 highest,
//           f32 array column means, f32 matrix components
//     ROWS  f32 matrix: the fitted rows as prepared
//     SIGS  f32 array: their local scales (may be empty)
//     LAYT  f32 matrix: the fitted layout
//     NAME  u64 count, then that many texts: measurement column names
//     SHFT  u8 present, f32 array: the shift of each layout column
//     TREE  the search index over the fitted rows (absent in files written
//           before it was stored; such a model builds its index when it first
//           places rows): i32 array item rows, i32 array roots, i32 array
//           descendants, i32 array links, u32 array planes (SearchTrees)
//     CYTO  u8 present, text: the cytometry preparation of the fitted table
//           (preparation_to_text; absent in older files, which then carry none)
//   trailer: u64 FNV-1a 64 checksum of every byte before it.
//   A text is a u64 byte count and the bytes; an array a u64 count and the
//   values; a matrix a u64 row count, a u64 column count and the values row
//   by row.
//
// Reading trusts nothing: the header and checksum are verified before any
// section is read, every count is compared with the bytes that remain before
// anything is allocated from it, and the parts must agree with each other
// before the model is handed out. Nothing read is ever executed.
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tessel/model.hpp>
#include <tessel/number_text.hpp>
#include <tessel/output_file.hpp>

#include "index/annoy_index.hpp"
#include "linalg/metric.hpp"
#include "model/transform.hpp"

namespace tessel {

namespace {

constexpr std::array<std::uint8_t, 8> magic = {0x89, 'T', 'S', 'L', 'M', '\r', '\n', 0x1A};
constexpr std::uint32_t byte_order_mark = 0x01020304u;
constexpr std::size_t header_size = 32;
constexpr std::size_t checksum_size = 8;
constexpr std::size_t max_reduced_cols = 100;

constexpr std::uint32_t tag(const char (&t)[5]) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[0])) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[3])) << 24;
}

struct SectionName {
  std::uint32_t tag;
  const char* name;
};
constexpr SectionName sections[] = {{tag("PARM"), "PARM"}, {tag("PREP"), "PREP"}, {tag("ROWS"), "ROWS"},
                                    {tag("SIGS"), "SIGS"}, {tag("LAYT"), "LAYT"}, {tag("NAME"), "NAME"},
                                    {tag("SHFT"), "SHFT"}, {tag("TREE"), "TREE"}, {tag("CYTO"), "CYTO"}};
constexpr std::size_t n_sections = std::size(sections);
// Files without the last sections (the search index, then the cytometry
// preparation) are read as well.
constexpr std::size_t n_required_sections = n_sections - 2;

std::uint64_t fnv1a64(const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

[[noreturn]] void refuse(const std::string& why) { throw std::invalid_argument("Not a usable Tessel model: " + why); }

// ---------------------------------------------------------------------------
// Writing

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u32(std::uint32_t v) {
    for (int b = 0; b < 4; ++b) out_.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
  }
  void u64(std::uint64_t v) {
    for (int b = 0; b < 8; ++b) out_.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
  }
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
  void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
  void text(const std::string& s) {
    u64(s.size());
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void floats(const float* v, std::size_t n) { words(v, n); }
  // 32-bit values, each little-endian; copied whole where the machine is.
  template <class W>
  void words(const W* v, std::size_t n) {
    static_assert(sizeof(W) == 4);
    const std::size_t at = out_.size();
    out_.resize(at + 4 * n);
    if constexpr (std::endian::native == std::endian::little) {
      if (n != 0) std::memcpy(out_.data() + at, v, 4 * n);
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        const auto b = std::bit_cast<std::uint32_t>(v[i]);
        for (int k = 0; k < 4; ++k) out_[at + 4 * i + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(b >> (8 * k));
      }
    }
  }
  template <class W>
  void word_array(const std::vector<W>& v) {
    u64(v.size());
    words(v.data(), v.size());
  }
  void array(const std::vector<float>& v) {
    u64(v.size());
    floats(v.data(), v.size());
  }
  void matrix(const FloatMatrix& m) {
    u64(m.rows());
    u64(m.cols());
    floats(m.data(), m.size());
  }
  // Opens a section; its length is filled in by end_section.
  void begin_section(std::uint32_t t) {
    u32(t);
    u32(0);
    length_at_ = out_.size();
    u64(0);
  }
  void end_section() { put_u64_at(length_at_, out_.size() - length_at_ - 8); }
  void put_u64_at(std::size_t at, std::uint64_t v) {
    for (int b = 0; b < 8; ++b) out_[at + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(v >> (8 * b));
  }
  std::vector<std::uint8_t>& bytes() { return out_; }

 private:
  std::vector<std::uint8_t> out_;
  std::size_t length_at_ = 0;
};

// ---------------------------------------------------------------------------
// Reading

class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n, const char* where) : p_(p), n_(n), where_(where) {}
  std::size_t remaining() const { return n_ - at_; }

  std::uint8_t u8() { return take(1)[0]; }
  std::uint32_t u32() {
    const std::uint8_t* b = take(4);
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | b[k];
    return v;
  }
  std::uint64_t u64() {
    const std::uint8_t* b = take(8);
    std::uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = (v << 8) | b[k];
    return v;
  }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  float f32() { return std::bit_cast<float>(u32()); }
  double f64() { return std::bit_cast<double>(u64()); }

  std::string text(const char* what) {
    const std::uint64_t n = u64();
    if (n > remaining()) too_long(what, n, 1);
    const std::uint8_t* b = take(static_cast<std::size_t>(n));
    return std::string(reinterpret_cast<const char*>(b), static_cast<std::size_t>(n));
  }
  std::vector<float> array(const char* what) { return word_array<float>(what); }
  // A u64 count, then that many 32-bit values.
  template <class W>
  std::vector<W> word_array(const char* what) {
    const std::uint64_t n = u64();
    if (n > remaining() / 4) too_long(what, n, 4);
    std::vector<W> v(static_cast<std::size_t>(n));
    words(v.data(), v.size());
    return v;
  }
  template <class W>
  void words(W* v, std::size_t n) {
    static_assert(sizeof(W) == 4);
    const std::uint8_t* b = take(4 * n);
    if constexpr (std::endian::native == std::endian::little) {
      if (n != 0) std::memcpy(v, b, 4 * n);
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t x = 0;
        for (int k = 3; k >= 0; --k) x = (x << 8) | b[4 * i + static_cast<std::size_t>(k)];
        v[i] = std::bit_cast<W>(x);
      }
    }
  }
  FloatMatrix matrix(const char* what) {
    const std::uint64_t rows = u64();
    const std::uint64_t cols = u64();
    // rows * cols * 4 <= remaining, without overflow.
    if (cols != 0 && rows > remaining() / 4 / cols) {
      refuse(std::string(where_) + ": " + what + " of " + std::to_string(rows) + " x " + std::to_string(cols) +
             " values needs more bytes than the " + std::to_string(remaining()) + " that remain");
    }
    if (cols == 0 && rows > std::numeric_limits<std::uint32_t>::max()) {
      refuse(std::string(where_) + ": " + what + " claims " + std::to_string(rows) + " rows of no columns");
    }
    FloatMatrix m(static_cast<std::size_t>(rows), static_cast<std::size_t>(cols));
    words(m.data(), m.size());
    return m;
  }
  std::uint64_t count(const char* what, std::size_t least_bytes_each) {
    const std::uint64_t n = u64();
    if (n > remaining() / least_bytes_each) too_long(what, n, least_bytes_each);
    return n;
  }
  void skip(std::size_t k) { take(k); }
  void expect_end() const {
    if (at_ != n_) {
      refuse(std::string(where_) + " holds " + std::to_string(n_ - at_) + " bytes beyond its contents");
    }
  }

 private:
  const std::uint8_t* take(std::size_t k) {
    if (k > remaining()) {
      refuse(std::string(where_) + " ends after " + std::to_string(at_) + " bytes, in the middle of a value");
    }
    const std::uint8_t* b = p_ + at_;
    at_ += k;
    return b;
  }
  [[noreturn]] void too_long(const char* what, std::uint64_t n, std::size_t each) const {
    refuse(std::string(where_) + ": " + what + " claims " + std::to_string(n) + " entries of " +
           std::to_string(each) + " bytes or more, but only " + std::to_string(remaining()) + " bytes remain");
  }
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t at_ = 0;
  const char* where_;
};

bool all_finite(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

std::string shape(const FloatMatrix& m) { return std::to_string(m.rows()) + " x " + std::to_string(m.cols()); }

// The parts of a model must agree before it is written or handed out: the
// placement of new rows relies on every size below.
// The values a fit derives from its parameters and its rows, checked before
// anything is allocated or run from them: a placement allocates partners by
// the pair counts and runs the loop at the learning rate.
void check_fit_values(const Model& m, std::size_t n) {
  // Pair counts: a fit rounds n_neighbors x ratio, draws MN partners among
  // its rows and further partners among the rows outside the neighbours.
  const auto derived = [&](double ratio) { return std::nearbyint(static_cast<double>(m.n_neighbors) * ratio); };
  if (static_cast<double>(m.n_MN) != derived(m.MN_ratio)) {
    refuse("n_MN is " + std::to_string(m.n_MN) + ", not n_neighbors " + std::to_string(m.n_neighbors) +
           " x MN_ratio " + format_double(m.MN_ratio) + " rounded, as a fit gives it");
  }
  if (static_cast<double>(m.n_FP) != derived(m.FP_ratio)) {
    refuse("n_FP is " + std::to_string(m.n_FP) + ", not n_neighbors " + std::to_string(m.n_neighbors) +
           " x FP_ratio " + format_double(m.FP_ratio) + " rounded, as a fit gives it");
  }
  if (static_cast<std::size_t>(m.n_MN) > n) {
    refuse("n_MN is " + std::to_string(m.n_MN) + ", more MN partners per row than the " + std::to_string(n) +
           " fitted rows");
  }
  if (m.n_FP < 1 || static_cast<std::size_t>(m.n_FP) + static_cast<std::size_t>(m.n_neighbors) > n) {
    refuse("n_FP is " + std::to_string(m.n_FP) + "; the " + std::to_string(n) + " fitted rows give between 1 and " +
           std::to_string(n - static_cast<std::size_t>(m.n_neighbors)) + " further partners beside " +
           std::to_string(m.n_neighbors) + " neighbours");
  }
  // The loop runs in single precision: a larger rate is infinite there.
  if (!(m.lr <= static_cast<double>(std::numeric_limits<float>::max()))) {
    refuse("the learning rate " + format_double(m.lr) + " is beyond single precision");
  }
}

void check_consistent(const Model& m) {
  auto bad = [](const std::string& why) { refuse(why); };
  if (m.n_dims < 2) bad("n_dims is " + std::to_string(m.n_dims) + "; a fit gives at least 2");
  if (m.n_neighbors < 1) bad("n_neighbors is " + std::to_string(m.n_neighbors));
  if (m.n_MN < 0 || m.n_FP < 0) bad("n_MN " + std::to_string(m.n_MN) + " or n_FP " + std::to_string(m.n_FP) + " is negative");
  if (m.num_iters < 0) bad("num_iters is " + std::to_string(m.num_iters));
  if (!std::isfinite(m.MN_ratio) || !std::isfinite(m.FP_ratio) || !(m.lr > 0) || !std::isfinite(m.lr)) {
    bad("MN_ratio, FP_ratio or lr is not a usable number");
  }
  if (m.distance != "euclidean" && m.distance != "manhattan" && m.distance != "angular" && m.distance != "hamming") {
    bad("unknown distance \"" + m.distance + "\"");
  }
  const Preprocessing& p = m.preprocessing;
  if (p.input_cols == 0) bad("the fitted data had no columns");
  switch (p.kind) {
    case Preprocessing::Kind::none:
      if (!p.means.empty() || !p.components.empty()) bad("the preparation 'none' carries column means or components");
      break;
    case Preprocessing::Kind::normalise:
      if (p.means.size() != p.input_cols || !p.components.empty()) {
        bad("the normalisation has " + std::to_string(p.means.size()) + " column means for " +
            std::to_string(p.input_cols) + " columns");
      }
      if (!std::isfinite(p.lowest) || !std::isfinite(p.highest) || !(p.highest > 0)) {
        bad("the normalisation's minimum or maximum is not a usable number");
      }
      break;
    case Preprocessing::Kind::reduce:
      if (p.means.size() != p.input_cols || p.components.rows() != p.input_cols || p.components.cols() < 1 ||
          p.components.cols() > max_reduced_cols) {
        bad("the reduction has " + std::to_string(p.means.size()) + " column means and " + shape(p.components) +
            " components for " + std::to_string(p.input_cols) + " columns");
      }
      if (!all_finite(p.components.values())) bad("the reduction's components hold a value that is not finite");
      break;
    default:
      bad("unknown preparation kind " + std::to_string(static_cast<int>(p.kind)));
  }
  if (!all_finite(p.means)) bad("a column mean is not finite");
  const std::size_t n = m.rows.rows();
  if (m.rows.cols() != p.output_cols()) {
    bad("the fitted rows are " + shape(m.rows) + " but the preparation gives " + std::to_string(p.output_cols()) +
        " columns");
  }
  if (n < 7 || n < static_cast<std::size_t>(m.n_neighbors)) {
    bad(std::to_string(n) + " fitted rows are too few for " + std::to_string(m.n_neighbors) + " neighbours");
  }
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) bad("too many fitted rows");
  if (!all_finite(m.rows.values())) bad("a fitted row holds a value that is not finite");
  check_fit_values(m, n);
  if (m.embedding.rows() != n || m.embedding.cols() != static_cast<std::size_t>(m.n_dims)) {
    bad("the layout is " + shape(m.embedding) + " for " + std::to_string(n) + " fitted rows and n_dims " +
        std::to_string(m.n_dims));
  }
  if (!all_finite(m.embedding.values())) bad("the layout holds a value that is not finite");
  if (!m.local_scales.empty()) {
    if (m.local_scales.size() != n) {
      bad(std::to_string(m.local_scales.size()) + " local scales for " + std::to_string(n) + " fitted rows");
    }
    for (float s : m.local_scales) {
      if (!(s > 0) || !std::isfinite(s)) bad("a local scale is not a positive number");
    }
  }
  if (!m.column_names.empty() && m.column_names.size() != p.input_cols) {
    bad(std::to_string(m.column_names.size()) + " column names for " + std::to_string(p.input_cols) + " columns");
  }
  if (m.preparation && m.preparation->channels.size() != p.input_cols) {
    bad("the cytometry preparation names " + std::to_string(m.preparation->channels.size()) + " channels for " +
        std::to_string(p.input_cols) + " columns");
  }
  if (m.shift && (m.shift->size() != static_cast<std::size_t>(m.n_dims) || !all_finite(*m.shift))) {
    bad("the output shift has " + std::to_string(m.shift->size()) + " values for n_dims " + std::to_string(m.n_dims));
  }
  if (m.search_trees) {
    const SearchTrees& t = *m.search_trees;
    try {
      detail::check_item_rows(t.item_rows, n);
    } catch (const std::invalid_argument& e) {
      bad(std::string("the ") + e.what());
    }
    try {
      detail::check_trees(t, n, detail::tree_shape(detail::parse_metric(m.distance), static_cast<int>(m.rows.cols())));
    } catch (const std::invalid_argument& e) {
      bad(e.what());
    }
  }
}

Model read_sections(const std::uint8_t* p, std::size_t n, std::uint32_t count) {
  if (count < n_required_sections || count > n_sections) {
    refuse("it has " + std::to_string(count) + " sections; version " + std::to_string(model_format_version) +
           " has " + std::to_string(n_required_sections) + " to " + std::to_string(n_sections));
  }
  Reader file(p, n, "the section list");
  Model m;
  for (const SectionName& s : std::span(sections, count)) {
    const std::uint32_t t = file.u32();
    if (t != s.tag) refuse(std::string("section ") + s.name + " is missing or out of order");
    file.u32();
    const std::uint64_t length = file.u64();
    if (length > file.remaining()) {
      refuse(std::string("section ") + s.name + " claims " + std::to_string(length) + " bytes, but only " +
             std::to_string(file.remaining()) + " remain");
    }
    const std::size_t at = n - file.remaining();
    const std::string where = std::string("section ") + s.name;
    Reader r(p + at, static_cast<std::size_t>(length), where.c_str());
    if (s.tag == tag("PARM")) {
      m.n_dims = r.i32();
      m.n_neighbors = r.i32();
      m.n_MN = r.i32();
      m.n_FP = r.i32();
      m.num_iters = r.i32();
      m.MN_ratio = r.f64();
      m.FP_ratio = r.f64();
      m.lr = r.f64();
      m.apply_pca = r.u8() != 0;
      const bool seeded = r.u8() != 0;
      const std::int64_t state = r.i64();
      if (seeded) m.random_state = state;
      m.distance = r.text("the distance name");
    } else if (s.tag == tag("PREP")) {
      const std::uint8_t kind = r.u8();
      if (kind > 2) refuse("unknown preparation kind " + std::to_string(kind));
      m.preprocessing.kind = static_cast<Preprocessing::Kind>(kind);
      const std::uint64_t cols = r.u64();
      if (cols > std::numeric_limits<std::uint32_t>::max()) refuse("the fitted data claims " + std::to_string(cols) + " columns");
      m.preprocessing.input_cols = static_cast<std::size_t>(cols);
      m.preprocessing.lowest = r.f32();
      m.preprocessing.highest = r.f32();
      m.preprocessing.means = r.array("the column means");
      m.preprocessing.components = r.matrix("the components");
    } else if (s.tag == tag("ROWS")) {
      m.rows = r.matrix("the fitted rows");
    } else if (s.tag == tag("SIGS")) {
      m.local_scales = r.array("the local scales");
    } else if (s.tag == tag("LAYT")) {
      m.embedding = r.matrix("the layout");
    } else if (s.tag == tag("NAME")) {
      const std::uint64_t names = r.count("the column names", 8);
      m.column_names.reserve(static_cast<std::size_t>(names));
      for (std::uint64_t k = 0; k < names; ++k) m.column_names.push_back(r.text("a column name"));
    } else if (s.tag == tag("SHFT")) {
      const bool present = r.u8() != 0;
      std::vector<float> shift = r.array("the output shift");
      if (present) {
        m.shift = std::move(shift);
      } else if (!shift.empty()) {
        refuse("an absent output shift carries values");
      }
    } else if (s.tag == tag("TREE")) {
      SearchTrees t;
      t.item_rows = r.word_array<std::int32_t>("the search index's items");
      t.roots = r.word_array<std::int32_t>("the search index's roots");
      t.descendants = r.word_array<std::int32_t>("the search index's nodes");
      t.links = r.word_array<std::int32_t>("the search index's links");
      t.planes = r.word_array<std::uint32_t>("the search index's planes");
      m.search_trees = std::move(t);
    } else if (s.tag == tag("CYTO")) {
      const bool present = r.u8() != 0;
      const std::string text = r.text("the cytometry preparation");
      if (present) {
        try {
          m.preparation = cytometry::preparation_from_text(text);
        } catch (const std::invalid_argument& e) {
          refuse(std::string("its cytometry preparation is malformed: ") + e.what());
        }
      } else if (!text.empty()) {
        refuse("an absent cytometry preparation carries text");
      }
    }
    r.expect_end();
    file.skip(static_cast<std::size_t>(length));
  }
  file.expect_end();
  check_consistent(m);
  return m;
}

std::string reason() { return std::strerror(errno); }

}  // namespace

std::vector<std::uint8_t> model_to_bytes(const Model& m) {
  check_consistent(m);
  Writer w;
  for (std::uint8_t b : magic) w.u8(b);
  w.u32(model_format_version);
  w.u32(byte_order_mark);
  w.u64(0);  // length, filled in below
  w.u32(static_cast<std::uint32_t>(n_sections));
  w.u32(0);

  w.begin_section(tag("PARM"));
  w.i32(m.n_dims);
  w.i32(m.n_neighbors);
  w.i32(m.n_MN);
  w.i32(m.n_FP);
  w.i32(m.num_iters);
  w.f64(m.MN_ratio);
  w.f64(m.FP_ratio);
  w.f64(m.lr);
  w.u8(m.apply_pca ? 1 : 0);
  w.u8(m.random_state ? 1 : 0);
  w.i64(m.random_state.value_or(0));
  w.text(m.distance);
  w.end_section();

  w.begin_section(tag("PREP"));
  w.u8(static_cast<std::uint8_t>(m.preprocessing.kind));
  w.u64(m.preprocessing.input_cols);
  w.f32(m.preprocessing.lowest);
  w.f32(m.preprocessing.highest);
  w.array(m.preprocessing.means);
  w.matrix(m.preprocessing.components);
  w.end_section();

  w.begin_section(tag("ROWS"));
  w.matrix(m.rows);
  w.end_section();

  w.begin_section(tag("SIGS"));
  w.array(m.local_scales);
  w.end_section();

  w.begin_section(tag("LAYT"));
  w.matrix(m.embedding);
  w.end_section();

  w.begin_section(tag("NAME"));
  w.u64(m.column_names.size());
  for (const std::string& name : m.column_names) w.text(name);
  w.end_section();

  w.begin_section(tag("SHFT"));
  w.u8(m.shift ? 1 : 0);
  w.array(m.shift ? *m.shift : std::vector<float>{});
  w.end_section();

  {
    const SearchTrees built = m.search_trees ? SearchTrees{} : detail::placement_trees(m);
    const SearchTrees& t = m.search_trees ? *m.search_trees : built;
    w.begin_section(tag("TREE"));
    w.word_array(t.item_rows);
    w.word_array(t.roots);
    w.word_array(t.descendants);
    w.word_array(t.links);
    w.word_array(t.planes);
    w.end_section();
  }

  w.begin_section(tag("CYTO"));
  w.u8(m.preparation ? 1 : 0);
  w.text(m.preparation ? cytometry::preparation_to_text(*m.preparation) : std::string());
  w.end_section();

  std::vector<std::uint8_t>& bytes = w.bytes();
  w.put_u64_at(16, bytes.size() + checksum_size);
  w.u64(fnv1a64(bytes.data(), bytes.size()));
  return std::move(bytes);
}

Model model_from_bytes(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  const std::size_t head = std::min(n, magic.size());
  if (!std::equal(magic.begin(), magic.begin() + static_cast<std::ptrdiff_t>(head), bytes.begin())) {
    refuse("it does not begin with the model file's magic bytes");
  }
  if (n < header_size + checksum_size) {
    refuse("it is truncated: " + std::to_string(n) + " bytes, fewer than a header and a checksum");
  }
  Reader header(bytes.data(), header_size, "the header");
  header.u64();  // magic, checked above
  const std::uint32_t version = header.u32();
  if (version != model_format_version) {
    refuse("it is of format version " + std::to_string(version) + "; this build reads version " +
           std::to_string(model_format_version));
  }
  if (header.u32() != byte_order_mark) refuse("its byte-order mark is damaged");
  const std::uint64_t length = header.u64();
  if (length != n) {
    refuse(length > n ? "it is truncated: " + std::to_string(n) + " bytes of the " + std::to_string(length) +
                            " it was written with"
                      : "it has " + std::to_string(n - length) + " bytes beyond the " + std::to_string(length) +
                            " it was written with");
  }
  const std::uint32_t count = header.u32();
  header.u32();
  Reader trailer(bytes.data() + n - checksum_size, checksum_size, "the checksum");
  const std::uint64_t stored = trailer.u64();
  if (fnv1a64(bytes.data(), n - checksum_size) != stored) {
    refuse("it is corrupted: its checksum does not match its contents");
  }
  return read_sections(bytes.data() + header_size, n - header_size - checksum_size, count);
}

void save_model(const Model& model, const std::string& path) {
  const std::vector<std::uint8_t> bytes = model_to_bytes(model);
  if (path.empty()) throw std::runtime_error("cannot write the model '': the path is empty");
  OutputFile file(path, "the model");
  file.write(bytes.data(), bytes.size());
  file.commit();
}

Model load_model(const std::string& path) {
  auto fail = [&](const std::string& why) -> void {
    throw std::invalid_argument("Cannot load the model \"" + path + "\": " + why);
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(reason());
  std::vector<std::uint8_t> bytes;
  std::string error;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    error = reason();
  } else if (!S_ISREG(st.st_mode)) {
    error = "it is not a regular file";
  } else {
    // The size comes from the file system, not from the file's contents.
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ::ssize_t k = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) {
        error = "reading failed: " + reason();
        break;
      }
      if (k == 0) break;  // shrank while being read: the length check refuses it
      done += static_cast<std::size_t>(k);
    }
    bytes.resize(done);
  }
  ::close(fd);
  if (!error.empty()) fail(error);
  try {
    return model_from_bytes(bytes);
  } catch (const std::invalid_argument& e) {
    fail(e.what());
  }
  return {};  // not reached
}

}  // namespace tessel
