// Reading a Gating-ML 2.0 file into checked gates. pugixml parses a buffer we
// read ourselves: it resolves no external entity, reads no DTD and opens
// nothing, so the file is the only input. Namespaces are resolved here, since
// pugixml keeps prefixes as written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <pugixml.hpp>

#include <tessel/number_text.hpp>

#include "gating/gate_model.hpp"
#include "gating/scales.hpp"

namespace tessel::gating {
namespace {

constexpr std::string_view gating_ns = "http://www.isac-net.org/std/Gating-ML/v2.0/gating";
constexpr std::string_view transforms_ns = "http://www.isac-net.org/std/Gating-ML/v2.0/transformations";
constexpr std::string_view datatype_ns = "http://www.isac-net.org/std/Gating-ML/v2.0/datatypes";

enum class Ns { none, gating, transforms, datatype, other };

// Dimensions of one gate beyond which its evaluation would cost more than any
// real gate needs (an ellipsoid inverts its covariance).
constexpr std::size_t max_dimensions = 32;

std::string_view prefix_of(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

std::string_view local_of(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The namespace a prefix stands for at `node`, from the nearest declaration.
Ns resolve(pugi::xml_node node, std::string_view prefix) {
  const std::string wanted = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
  for (pugi::xml_node n = node; n; n = n.parent()) {
    if (n.type() != pugi::node_element) continue;
    if (pugi::xml_attribute a = n.attribute(wanted.c_str())) {
      const std::string_view uri = a.value();
      if (uri == gating_ns) return Ns::gating;
      if (uri == transforms_ns) return Ns::transforms;
      if (uri == datatype_ns) return Ns::datatype;
      return Ns::other;
    }
  }
  return prefix.empty() ? Ns::none : Ns::other;
}

Ns element_ns(pugi::xml_node node) { return resolve(node, prefix_of(node.name())); }

bool is(pugi::xml_node node, Ns ns, std::string_view local) {
  return node.type() == pugi::node_element && local_of(node.name()) == local && element_ns(node) == ns;
}

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Quoted for a message, cut short and with control characters shown as such.
std::string shown(std::string_view text) {
  std::string out = "'";
  for (std::size_t i = 0; i < text.size() && i < 80; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > 80) out += "...";
  return out + "'";
}

class Reader {
 public:
  Reader(std::string_view text, std::string source) : text_(text), model_(std::make_shared<GateFile::Model>()) {
    model_->source = std::move(source);
  }

  std::shared_ptr<const GateFile::Model> read() {
    pugi::xml_document doc;
    // No DOCTYPE handling (parse_doctype off): a DTD is skipped, never read,
    // and only the five predefined entities and character references expand.
    const unsigned options = pugi::parse_default & ~pugi::parse_doctype;
    const pugi::xml_parse_result parsed = doc.load_buffer(text_.data(), text_.size(), options, pugi::encoding_utf8);
    if (!parsed) {
      throw gate_file_error(model_->source + ", line " + std::to_string(line_at(parsed.offset)) +
                            ": not well-formed XML: " + parsed.description());
    }
    pugi::xml_node root = doc.document_element();
    if (!is(root, Ns::gating, "Gating-ML")) {
      throw gate_file_error(model_->source + ": the document element is " + shown(root.name()) +
                            ", not gating:Gating-ML of the Gating-ML 2.0 namespace " + std::string(gating_ns));
    }
    check_attributes(root, {});
    // Transformations and spectrum matrices first: gates may name them before
    // they appear.
    for (pugi::xml_node child : root.children()) {
      if (child.type() != pugi::node_element) continue;
      if (is(child, Ns::transforms, "transformation")) {
        read_transformation(child);
      } else if (is(child, Ns::transforms, "spectrumMatrix")) {
        read_spectrum(child);
      }
    }
    for (pugi::xml_node child : root.children()) {
      if (child.type() != pugi::node_element) continue;
      if (is(child, Ns::transforms, "transformation") || is(child, Ns::transforms, "spectrumMatrix") ||
          is_custom(child)) {
        continue;
      }
      const std::string_view local = local_of(child.name());
      if (element_ns(child) == Ns::gating &&
          (local == "RectangleGate" || local == "PolygonGate" || local == "EllipsoidGate" || local == "BooleanGate")) {
        read_gate(child);
      } else if (is(child, Ns::gating, "QuadrantGate")) {
        read_quadrant_gate(child);
      } else {
        unsupported(child);
      }
    }
    resolve_references();
    order_gates();
    return model_;
  }

 private:
  int line_at(std::ptrdiff_t offset) const {
    if (offset < 0) return 1;
    const std::size_t end = std::min(text_.size(), static_cast<std::size_t>(offset));
    return 1 + static_cast<int>(std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
  }
  int line_of(pugi::xml_node node) const { return line_at(node.offset_debug()); }

  // "<source>, line N: <element> 'id'"
  std::string where(pugi::xml_node node, std::string_view id = {}) const {
    std::string text = model_->source + ", line " + std::to_string(line_of(node)) + ": " + node.name();
    if (!id.empty()) text += " " + shown(id);
    return text;
  }

  [[noreturn]] void fail(pugi::xml_node node, const std::string& what, std::string_view id = {}) const {
    throw gate_file_error(where(node, id) + ": " + what);
  }

  [[noreturn]] void unsupported(pugi::xml_node node) const {
    throw gate_file_error(where(node) + ": unsupported element" +
                          (element_ns(node) == Ns::other || element_ns(node) == Ns::none
                               ? " (not of the Gating-ML 2.0 namespaces)"
                               : "") +
                          "; gates are read whole or not at all");
  }

  bool is_custom(pugi::xml_node node) const { return is(node, Ns::datatype, "custom_info"); }

  // The attributes an element may carry, each as (namespace, local name).
  // An attribute of a Gating-ML namespace not in the list is refused, so a
  // misspelt bound is never ignored; other namespaces (xmlns, xsi, vendors')
  // are left alone. An unprefixed attribute counts as any namespace's.
  struct Allowed {
    Ns ns;
    std::string_view local;
  };
  void check_attributes(pugi::xml_node node, std::initializer_list<Allowed> allowed, std::string_view id = {}) const {
    for (pugi::xml_attribute a : node.attributes()) {
      const std::string_view name = a.name();
      const std::string_view prefix = prefix_of(name);
      if (prefix == "xmlns" || name == "xmlns") continue;
      const Ns ns = prefix.empty() ? Ns::none : resolve(node, prefix);
      if (ns == Ns::other) continue;
      const std::string_view local = local_of(name);
      const bool known = std::any_of(allowed.begin(), allowed.end(), [&](const Allowed& k) {
        return k.local == local && (ns == Ns::none || ns == k.ns);
      });
      if (!known) fail(node, "unsupported attribute " + shown(name), id);
    }
  }

  // The value of attribute (ns, local), or nullopt.
  std::optional<std::string> attribute(pugi::xml_node node, Ns ns, std::string_view local) const {
    for (pugi::xml_attribute a : node.attributes()) {
      const std::string_view name = a.name();
      if (local_of(name) != local || prefix_of(name) == "xmlns") continue;
      const std::string_view prefix = prefix_of(name);
      if (prefix.empty() || resolve(node, prefix) == ns) return std::string(a.value());
    }
    return std::nullopt;
  }

  std::string required(pugi::xml_node node, Ns ns, std::string_view local, std::string_view id = {}) const {
    std::optional<std::string> value = attribute(node, ns, local);
    if (!value || trim(*value).empty()) fail(node, "the attribute " + std::string(local) + " is missing", id);
    return std::string(trim(*value));
  }

  double number(pugi::xml_node node, std::string_view text, std::string_view what, std::string_view id = {}) const {
    std::string_view s = trim(text);
    std::string_view digits = s;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) {
      fail(node, std::string(what) + " " + shown(s) + " is not a finite number", id);
    }
    return value;
  }

  double number_attribute(pugi::xml_node node, Ns ns, std::string_view local, std::string_view id = {}) const {
    return number(node, required(node, ns, local, id), local, id);
  }

  // Element children, custom_info left out.
  std::vector<pugi::xml_node> elements(pugi::xml_node node) const {
    std::vector<pugi::xml_node> out;
    for (pugi::xml_node child : node.children()) {
      if (child.type() == pugi::node_element && !is_custom(child)) out.push_back(child);
    }
    return out;
  }

  // A gate element must hold nothing but elements (and blanks, comments).
  void no_text(pugi::xml_node node, std::string_view id = {}) const {
    for (pugi::xml_node child : node.children()) {
      if ((child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) && !trim(child.value()).empty()) {
        fail(node, "unexpected text " + shown(trim(child.value())), id);
      }
    }
  }

  void read_transformation(pugi::xml_node node) {
    check_attributes(node, {{Ns::transforms, "id"}});
    const std::string id = required(node, Ns::transforms, "id");
    no_text(node, id);
    const std::vector<pugi::xml_node> kids = elements(node);
    if (kids.size() != 1) fail(node, "a transformation holds exactly one function, not " + std::to_string(kids.size()), id);
    for (const Transformation& t : model_->transformations) {
      if (t.id == id) fail(node, "a second transformation of this id", id);
    }
    pugi::xml_node f = kids.front();
    Transformation t;
    t.id = id;
    t.line = line_of(f);
    const std::string_view kind = local_of(f.name());
    if (element_ns(f) != Ns::transforms) unsupported(f);
    using K = Transformation::Kind;
    const auto p = [&](std::string_view name) { return number_attribute(f, Ns::transforms, name, id); };
    if (kind == "flin") {
      check_attributes(f, {{Ns::transforms, "T"}, {Ns::transforms, "A"}}, id);
      t.kind = K::flin, t.T = p("T"), t.A = p("A");
    } else if (kind == "flog") {
      check_attributes(f, {{Ns::transforms, "T"}, {Ns::transforms, "M"}}, id);
      t.kind = K::flog, t.T = p("T"), t.M = p("M");
    } else if (kind == "fasinh") {
      check_attributes(f, {{Ns::transforms, "T"}, {Ns::transforms, "M"}, {Ns::transforms, "A"}}, id);
      t.kind = K::fasinh, t.T = p("T"), t.M = p("M"), t.A = p("A");
    } else if (kind == "logicle" || kind == "hyperlog") {
      check_attributes(f, {{Ns::transforms, "T"}, {Ns::transforms, "W"}, {Ns::transforms, "M"}, {Ns::transforms, "A"}},
                       id);
      t.kind = kind == "logicle" ? K::logicle : K::hyperlog;
      t.T = p("T"), t.W = p("W"), t.M = p("M"), t.A = p("A");
    } else if (kind == "fratio") {
      check_attributes(f, {{Ns::transforms, "A"}, {Ns::transforms, "B"}, {Ns::transforms, "C"}}, id);
      t.kind = K::fratio, t.A = p("A"), t.B = p("B"), t.C = p("C");
      no_text(f, id);
      const std::vector<pugi::xml_node> inputs = elements(f);
      if (inputs.size() != 2) fail(f, "fratio takes exactly two fcs-dimension elements", id);
      std::string names[2];
      for (int k = 0; k < 2; ++k) {
        if (!is(inputs[k], Ns::datatype, "fcs-dimension")) unsupported(inputs[k]);
        check_attributes(inputs[k], {{Ns::datatype, "name"}}, id);
        names[k] = required(inputs[k], Ns::datatype, "name", id);
      }
      t.ratio_numerator = names[0];
      t.ratio_denominator = names[1];
    } else {
      unsupported(f);
    }
    if (t.kind != K::fratio) {
      if (!elements(f).empty()) unsupported(elements(f).front());
      // The scales' own checks decide the valid parameter ranges; refuse here,
      // where the file can be named, rather than at the first event.
      try {
        check_scale(t);
      } catch (const std::invalid_argument& e) {
        fail(f, e.what(), id);
      }
    }
    model_->transformations.push_back(std::move(t));
  }

  std::vector<std::string> dimension_names(pugi::xml_node list, std::string_view id) const {
    check_attributes(list, {}, id);
    no_text(list, id);
    std::vector<std::string> names;
    for (pugi::xml_node d : elements(list)) {
      if (!is(d, Ns::datatype, "fcs-dimension")) unsupported(d);
      check_attributes(d, {{Ns::datatype, "name"}}, id);
      names.push_back(required(d, Ns::datatype, "name", id));
    }
    return names;
  }

  void read_spectrum(pugi::xml_node node) {
    check_attributes(node, {{Ns::transforms, "id"}, {Ns::transforms, "matrix-inverted-already"}});
    SpectrumMatrix m;
    m.id = required(node, Ns::transforms, "id");
    m.line = line_of(node);
    if (m.id == "FCS" || m.id == "uncompensated") fail(node, "this id is reserved by the standard", m.id);
    for (const SpectrumMatrix& other : model_->spectra) {
      if (other.id == m.id) fail(node, "a second spectrum matrix of this id", m.id);
    }
    if (auto inverted = attribute(node, Ns::transforms, "matrix-inverted-already")) {
      m.inverted_already = flag(node, *inverted, m.id);
    }
    no_text(node, m.id);
    bool have_fluorochromes = false, have_detectors = false;
    std::size_t rows = 0;
    for (pugi::xml_node child : elements(node)) {
      if (is(child, Ns::transforms, "fluorochromes") && !have_fluorochromes) {
        m.fluorochromes = dimension_names(child, m.id);
        have_fluorochromes = true;
      } else if (is(child, Ns::transforms, "detectors") && !have_detectors) {
        m.detectors = dimension_names(child, m.id);
        have_detectors = true;
      } else if (is(child, Ns::transforms, "spectrum")) {
        check_attributes(child, {}, m.id);
        no_text(child, m.id);
        std::size_t count = 0;
        for (pugi::xml_node c : elements(child)) {
          if (!is(c, Ns::transforms, "coefficient")) unsupported(c);
          check_attributes(c, {{Ns::transforms, "value"}}, m.id);
          m.values.push_back(number_attribute(c, Ns::transforms, "value", m.id));
          ++count;
        }
        if (have_detectors && count != m.detectors.size()) {
          fail(child, "a spectrum of " + std::to_string(count) + " coefficients for " +
                          std::to_string(m.detectors.size()) + " detectors", m.id);
        }
        ++rows;
      } else {
        unsupported(child);
      }
    }
    if (!have_fluorochromes || !have_detectors || m.fluorochromes.empty()) {
      fail(node, "a spectrum matrix needs its fluorochromes and detectors", m.id);
    }
    if (rows != m.fluorochromes.size() || m.values.size() != rows * m.detectors.size()) {
      fail(node, std::to_string(rows) + " spectrum rows for " + std::to_string(m.fluorochromes.size()) +
                     " fluorochromes and " + std::to_string(m.detectors.size()) + " detectors", m.id);
    }
    if (m.fluorochromes.size() != m.detectors.size()) {
      fail(node, "a spectrum matrix of " + std::to_string(m.fluorochromes.size()) + " fluorochromes and " +
                     std::to_string(m.detectors.size()) + " detectors; only square matrices are supported", m.id);
    }
    model_->spectra.push_back(std::move(m));
  }

  bool flag(pugi::xml_node node, std::string_view text, std::string_view id) const {
    const std::string_view v = trim(text);
    if (v == "true" || v == "1") return true;
    if (v == "false" || v == "0") return false;
    fail(node, "expected true or false, not " + shown(v), id);
  }

  // A gate's dimension (or a quadrant gate's divider): which channel, how
  // compensated, how transformed. Returns the coordinate's index.
  int read_coordinate(pugi::xml_node node, const std::vector<pugi::xml_node>& kids, std::string_view id) {
    Coordinate c;
    c.compensation = "uncompensated";
    if (auto comp = attribute(node, Ns::gating, "compensation-ref")) c.compensation = std::string(trim(*comp));
    if (c.compensation != "uncompensated" && c.compensation != "FCS") {
      const bool known = std::any_of(model_->spectra.begin(), model_->spectra.end(),
                                     [&](const SpectrumMatrix& m) { return m.id == c.compensation; });
      if (!known) fail(node, "compensation-ref " + shown(c.compensation) + " names no spectrum matrix of the file", id);
    }
    if (auto tr = attribute(node, Ns::gating, "transformation-ref")) {
      c.transformation = transformation_index(node, std::string(trim(*tr)), id);
      if (model_->transformations[static_cast<std::size_t>(c.transformation)].kind == Transformation::Kind::fratio) {
        fail(node, "transformation-ref " + shown(trim(*tr)) +
                       " is a ratio of two channels; use it in a data-type:new-dimension", id);
      }
    }
    std::vector<pugi::xml_node> dims;
    for (pugi::xml_node k : kids) {
      if (is(k, Ns::datatype, "fcs-dimension") || is(k, Ns::datatype, "new-dimension")) dims.push_back(k);
    }
    if (dims.size() != 1) {
      fail(node, "needs exactly one data-type:fcs-dimension or data-type:new-dimension, not " +
                     std::to_string(dims.size()), id);
    }
    pugi::xml_node d = dims.front();
    if (is(d, Ns::datatype, "fcs-dimension")) {
      check_attributes(d, {{Ns::datatype, "name"}}, id);
      c.channel = required(d, Ns::datatype, "name", id);
    } else {
      check_attributes(d, {{Ns::datatype, "transformation-ref"}}, id);
      const std::string ref = required(d, Ns::datatype, "transformation-ref", id);
      c.ratio = transformation_index(d, ref, id);
      if (model_->transformations[static_cast<std::size_t>(c.ratio)].kind != Transformation::Kind::fratio) {
        fail(d, "a new-dimension must name an fratio transformation; " + shown(ref) + " is not one", id);
      }
    }
    auto found = std::find(model_->coordinates.begin(), model_->coordinates.end(), c);
    if (found != model_->coordinates.end()) return static_cast<int>(found - model_->coordinates.begin());
    model_->coordinates.push_back(c);
    return static_cast<int>(model_->coordinates.size() - 1);
  }

  int transformation_index(pugi::xml_node node, const std::string& ref, std::string_view id) const {
    for (std::size_t k = 0; k < model_->transformations.size(); ++k) {
      if (model_->transformations[k].id == ref) return static_cast<int>(k);
    }
    fail(node, "transformation-ref " + shown(ref) + " names no transformation of the file", id);
  }

  void add_gate(pugi::xml_node node, GateSpec gate) {
    const std::string& id = gate.info.id;
    if (model_->gate_index.count(id) != 0 || quadrant_gates_.count(id) != 0) {
      fail(node, "a second gate of this id", id);
    }
    model_->gate_index.emplace(id, model_->gates.size());
    model_->infos.push_back(gate.info);
    model_->gates.push_back(std::move(gate));
  }

  std::string gate_id(pugi::xml_node node) const { return required(node, Ns::gating, "id"); }

  std::string parent_of(pugi::xml_node node) const {
    std::optional<std::string> parent = attribute(node, Ns::gating, "parent_id");
    return parent ? std::string(trim(*parent)) : std::string();
  }

  // The gating:dimension children of a gate, read as coordinates.
  void read_dimensions(pugi::xml_node node, GateSpec& gate, bool bounds) {
    for (pugi::xml_node child : elements(node)) {
      if (!is(child, Ns::gating, "dimension")) continue;
      if (bounds) {
        check_attributes(child, {{Ns::gating, "compensation-ref"}, {Ns::gating, "transformation-ref"},
                                 {Ns::gating, "min"}, {Ns::gating, "max"}}, gate.info.id);
      } else {
        check_attributes(child, {{Ns::gating, "compensation-ref"}, {Ns::gating, "transformation-ref"}}, gate.info.id);
      }
      no_text(child, gate.info.id);
      const std::vector<pugi::xml_node> kids = elements(child);
      for (pugi::xml_node k : kids) {
        if (!is(k, Ns::datatype, "fcs-dimension") && !is(k, Ns::datatype, "new-dimension")) unsupported(k);
      }
      gate.coords.push_back(read_coordinate(child, kids, gate.info.id));
      if (gate.coords.size() > max_dimensions) {
        fail(node, "more than " + std::to_string(max_dimensions) + " dimensions", gate.info.id);
      }
      if (bounds) {
        std::optional<double> lo, hi;
        if (auto v = attribute(child, Ns::gating, "min")) lo = number(child, *v, "min", gate.info.id);
        if (auto v = attribute(child, Ns::gating, "max")) hi = number(child, *v, "max", gate.info.id);
        if (!lo && !hi) fail(child, "a rectangle dimension needs a min, a max or both", gate.info.id);
        if (lo && hi && *lo > *hi) {
          fail(child, "min " + format_double(*lo) + " is above max " + format_double(*hi), gate.info.id);
        }
        gate.min.push_back(lo);
        gate.max.push_back(hi);
      }
    }
    if (gate.coords.empty()) fail(node, "a gate needs at least one gating:dimension", gate.info.id);
  }

  // The data-type:value coordinates of a vertex or mean.
  std::vector<double> coordinates_of(pugi::xml_node node, std::string_view id) const {
    check_attributes(node, {}, id);
    no_text(node, id);
    std::vector<double> values;
    for (pugi::xml_node c : elements(node)) {
      if (!is(c, Ns::gating, "coordinate")) unsupported(c);
      check_attributes(c, {{Ns::datatype, "value"}}, id);
      values.push_back(number_attribute(c, Ns::datatype, "value", id));
    }
    return values;
  }

  void read_gate(pugi::xml_node node) {
    const std::string_view local = local_of(node.name());
    check_attributes(node, {{Ns::gating, "id"}, {Ns::gating, "parent_id"}});
    GateSpec gate;
    gate.info.id = gate_id(node);
    gate.info.parent_id = parent_of(node);
    gate.info.kind = std::string(local);
    gate.line = line_of(node);
    const std::string& id = gate.info.id;
    no_text(node, id);
    if (local == "RectangleGate") {
      gate.kind = GateSpec::Kind::rectangle;
      for (pugi::xml_node child : elements(node)) {
        if (!is(child, Ns::gating, "dimension")) unsupported(child);
      }
      read_dimensions(node, gate, true);
    } else if (local == "PolygonGate") {
      gate.kind = GateSpec::Kind::polygon;
      for (pugi::xml_node child : elements(node)) {
        if (!is(child, Ns::gating, "dimension") && !is(child, Ns::gating, "vertex")) unsupported(child);
      }
      read_dimensions(node, gate, false);
      if (gate.coords.size() != 2) {
        fail(node, "a polygon gate has exactly two dimensions, not " + std::to_string(gate.coords.size()), id);
      }
      for (pugi::xml_node child : elements(node)) {
        if (!is(child, Ns::gating, "vertex")) continue;
        const std::vector<double> xy = coordinates_of(child, id);
        if (xy.size() != 2) fail(child, "a vertex of " + std::to_string(xy.size()) + " coordinates, not 2", id);
        gate.vertices.insert(gate.vertices.end(), xy.begin(), xy.end());
      }
      if (gate.vertices.size() < 6) fail(node, "a polygon gate needs at least three vertices", id);
    } else if (local == "EllipsoidGate") {
      read_ellipsoid(node, gate);
    } else {
      read_boolean(node, gate);
    }
    add_gate(node, std::move(gate));
  }

  void read_ellipsoid(pugi::xml_node node, GateSpec& gate) {
    const std::string& id = gate.info.id;
    gate.kind = GateSpec::Kind::ellipsoid;
    bool have_mean = false, have_cov = false, have_distance = false;
    std::vector<double> covariance;
    for (pugi::xml_node child : elements(node)) {
      if (is(child, Ns::gating, "dimension")) continue;
      if (is(child, Ns::gating, "mean") && !have_mean) {
        gate.mean = coordinates_of(child, id);
        have_mean = true;
      } else if (is(child, Ns::gating, "covarianceMatrix") && !have_cov) {
        check_attributes(child, {}, id);
        no_text(child, id);
        std::size_t rows = 0;
        for (pugi::xml_node row : elements(child)) {
          if (!is(row, Ns::gating, "row")) unsupported(row);
          check_attributes(row, {}, id);
          no_text(row, id);
          std::size_t entries = 0;
          for (pugi::xml_node e : elements(row)) {
            if (!is(e, Ns::gating, "entry")) unsupported(e);
            check_attributes(e, {{Ns::datatype, "value"}}, id);
            covariance.push_back(number_attribute(e, Ns::datatype, "value", id));
            ++entries;
          }
          if (entries > max_dimensions) fail(row, "a covariance row of too many entries", id);
          if (rows > 0 && entries * (rows + 1) != covariance.size()) {
            fail(row, "the rows of a covariance matrix differ in length", id);
          }
          ++rows;
        }
        have_cov = true;
      } else if (is(child, Ns::gating, "distanceSquare") && !have_distance) {
        check_attributes(child, {{Ns::datatype, "value"}}, id);
        gate.distance_square = number_attribute(child, Ns::datatype, "value", id);
        if (gate.distance_square <= 0) fail(child, "distanceSquare must be above 0", id);
        have_distance = true;
      } else {
        unsupported(child);
      }
    }
    read_dimensions(node, gate, false);
    const std::size_t n = gate.coords.size();
    if (!have_mean || !have_cov || !have_distance) {
      fail(node, "an ellipsoid gate needs its mean, covarianceMatrix and distanceSquare", id);
    }
    if (gate.mean.size() != n) {
      fail(node, "a mean of " + std::to_string(gate.mean.size()) + " coordinates for " + std::to_string(n) +
                     " dimensions", id);
    }
    if (covariance.size() != n * n) {
      fail(node, "the covariance matrix is not " + std::to_string(n) + " x " + std::to_string(n), id);
    }
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        const double a = covariance[i * n + j], b = covariance[j * n + i];
        if (std::abs(a - b) > 1e-9 * std::max({1.0, std::abs(a), std::abs(b)})) {
          fail(node, "the covariance matrix is not symmetric", id);
        }
      }
    }
    gate.inverse_covariance = invert_positive_definite(covariance, n);
    if (gate.inverse_covariance.empty()) fail(node, "the covariance matrix is not positive definite", id);
  }

  // Inverse of a symmetric positive definite n x n matrix by Cholesky; empty
  // when it is not positive definite (or too badly conditioned to invert).
  static std::vector<double> invert_positive_definite(const std::vector<double>& a, std::size_t n) {
    std::vector<double> l(n * n, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
      double d = a[j * n + j];
      for (std::size_t k = 0; k < j; ++k) d -= l[j * n + k] * l[j * n + k];
      if (!(d > 1e-300) || !(d > 1e-14 * std::abs(a[j * n + j]))) return {};
      l[j * n + j] = std::sqrt(d);
      for (std::size_t i = j + 1; i < n; ++i) {
        double s = a[i * n + j];
        for (std::size_t k = 0; k < j; ++k) s -= l[i * n + k] * l[j * n + k];
        l[i * n + j] = s / l[j * n + j];
      }
    }
    // inverse = L^-T L^-1, column by column of the identity
    std::vector<double> inv(n * n, 0.0), y(n), x(n);
    for (std::size_t c = 0; c < n; ++c) {
      for (std::size_t i = 0; i < n; ++i) {
        double s = i == c ? 1.0 : 0.0;
        for (std::size_t k = 0; k < i; ++k) s -= l[i * n + k] * y[k];
        y[i] = s / l[i * n + i];
      }
      for (std::size_t i = n; i-- > 0;) {
        double s = y[i];
        for (std::size_t k = i + 1; k < n; ++k) s -= l[k * n + i] * x[k];
        x[i] = s / l[i * n + i];
      }
      for (std::size_t i = 0; i < n; ++i) inv[i * n + c] = x[i];
    }
    for (double v : inv) {
      if (!std::isfinite(v)) return {};
    }
    return inv;
  }

  void read_boolean(pugi::xml_node node, GateSpec& gate) {
    const std::string& id = gate.info.id;
    gate.kind = GateSpec::Kind::boolean;
    const std::vector<pugi::xml_node> kids = elements(node);
    if (kids.size() != 1) fail(node, "a Boolean gate holds exactly one of gating:and, gating:or, gating:not", id);
    pugi::xml_node op = kids.front();
    if (is(op, Ns::gating, "and")) {
      gate.op = GateSpec::Op::op_and;
    } else if (is(op, Ns::gating, "or")) {
      gate.op = GateSpec::Op::op_or;
    } else if (is(op, Ns::gating, "not")) {
      gate.op = GateSpec::Op::op_not;
    } else {
      unsupported(op);
    }
    check_attributes(op, {}, id);
    no_text(op, id);
    std::vector<std::string> refs;
    for (pugi::xml_node r : elements(op)) {
      if (!is(r, Ns::gating, "gateReference")) unsupported(r);
      check_attributes(r, {{Ns::gating, "ref"}, {Ns::gating, "use-as-complement"}}, id);
      refs.push_back(required(r, Ns::gating, "ref", id));
      const auto complement = attribute(r, Ns::gating, "use-as-complement");
      gate.complement.push_back(complement ? flag(r, *complement, id) : false);
      operand_lines_.push_back(line_of(r));
    }
    const std::size_t n = refs.size();
    if (gate.op == GateSpec::Op::op_not ? n != 1 : n < 2) {
      fail(op, std::string(gate.op == GateSpec::Op::op_not ? "gating:not takes exactly one gateReference"
                                                           : "gating:and and gating:or take at least two gateReferences") +
                   ", not " + std::to_string(n), id);
    }
    operand_ids_.emplace_back(model_->gates.size(), std::move(refs));
  }

  void read_quadrant_gate(pugi::xml_node node) {
    check_attributes(node, {{Ns::gating, "id"}, {Ns::gating, "parent_id"}});
    const std::string id = gate_id(node);
    const std::string parent = parent_of(node);
    no_text(node, id);
    if (model_->gate_index.count(id) != 0 || quadrant_gates_.count(id) != 0) fail(node, "a second gate of this id", id);
    struct Divider {
      std::string id;
      int coord;
      std::vector<double> values;
    };
    std::vector<Divider> dividers;
    for (pugi::xml_node child : elements(node)) {
      if (is(child, Ns::gating, "Quadrant")) continue;
      if (!is(child, Ns::gating, "divider")) unsupported(child);
      check_attributes(child, {{Ns::gating, "id"}, {Ns::gating, "compensation-ref"}, {Ns::gating, "transformation-ref"}},
                       id);
      no_text(child, id);
      Divider d;
      d.id = required(child, Ns::gating, "id", id);
      for (const Divider& other : dividers) {
        if (other.id == d.id) fail(child, "a second divider of id " + shown(d.id), id);
      }
      const std::vector<pugi::xml_node> kids = elements(child);
      for (pugi::xml_node k : kids) {
        if (is(k, Ns::gating, "value")) {
          check_attributes(k, {}, id);
          for (pugi::xml_node t : k.children()) {
            if (t.type() == pugi::node_element) unsupported(t);
          }
          d.values.push_back(number(k, k.text().get(), "divider value", id));
        } else if (!is(k, Ns::datatype, "fcs-dimension") && !is(k, Ns::datatype, "new-dimension")) {
          unsupported(k);
        }
      }
      if (d.values.empty()) fail(child, "a divider needs at least one gating:value", id);
      std::sort(d.values.begin(), d.values.end());
      d.coord = read_coordinate(child, kids, id);
      dividers.push_back(std::move(d));
      if (dividers.size() > max_dimensions) fail(node, "more than " + std::to_string(max_dimensions) + " dividers", id);
    }
    if (dividers.empty()) fail(node, "a quadrant gate needs at least one gating:divider", id);
    bool any = false;
    for (pugi::xml_node q : elements(node)) {
      if (!is(q, Ns::gating, "Quadrant")) continue;
      any = true;
      check_attributes(q, {{Ns::gating, "id"}}, id);
      no_text(q, id);
      GateSpec gate;
      gate.kind = GateSpec::Kind::quadrant;
      gate.info.id = required(q, Ns::gating, "id", id);
      gate.info.parent_id = parent;
      gate.info.kind = "Quadrant";
      gate.line = line_of(q);
      std::vector<bool> placed(dividers.size(), false);
      gate.coords.resize(dividers.size());
      gate.dividers.resize(dividers.size());
      gate.interval.resize(dividers.size());
      for (pugi::xml_node pos : elements(q)) {
        if (!is(pos, Ns::gating, "position")) unsupported(pos);
        check_attributes(pos, {{Ns::gating, "divider_ref"}, {Ns::gating, "location"}}, gate.info.id);
        const std::string ref = required(pos, Ns::gating, "divider_ref", gate.info.id);
        const double location = number_attribute(pos, Ns::gating, "location", gate.info.id);
        std::size_t k = 0;
        while (k < dividers.size() && dividers[k].id != ref) ++k;
        if (k == dividers.size()) fail(pos, "divider_ref " + shown(ref) + " names no divider of " + shown(id), gate.info.id);
        if (placed[k]) fail(pos, "a second position on divider " + shown(ref), gate.info.id);
        placed[k] = true;
        gate.coords[k] = dividers[k].coord;
        gate.dividers[k] = dividers[k].values;
        const auto& v = dividers[k].values;
        gate.interval[k] = static_cast<std::size_t>(std::upper_bound(v.begin(), v.end(), location) - v.begin());
      }
      for (std::size_t k = 0; k < dividers.size(); ++k) {
        if (!placed[k]) fail(q, "no position on divider " + shown(dividers[k].id), gate.info.id);
      }
      if (gate.info.id == id) fail(q, "a quadrant cannot share the id of its quadrant gate", id);
      add_gate(q, std::move(gate));
    }
    if (!any) fail(node, "a quadrant gate needs at least one gating:Quadrant", id);
    quadrant_gates_.emplace(id, line_of(node));
  }

  int gate_reference(const std::string& ref, int line, const GateSpec& from, const char* what) const {
    auto found = model_->gate_index.find(ref);
    if (found != model_->gate_index.end()) return static_cast<int>(found->second);
    std::string text = model_->source + ", line " + std::to_string(line) + ": gate " + shown(from.info.id) + ": " + what +
                       " " + shown(ref);
    if (quadrant_gates_.count(ref) != 0) {
      throw gate_file_error(text + " is a QuadrantGate, which is no gate of its own; name one of its quadrants");
    }
    throw gate_file_error(text + " names no gate of the file");
  }

  void resolve_references() {
    for (GateSpec& g : model_->gates) {
      if (!g.info.parent_id.empty()) g.parent = gate_reference(g.info.parent_id, g.line, g, "parent_id");
    }
    std::size_t line_at = 0;
    for (auto& [index, refs] : operand_ids_) {
      GateSpec& g = model_->gates[index];
      for (const std::string& ref : refs) g.operands.push_back(gate_reference(ref, operand_lines_[line_at++], g, "gateReference"));
    }
  }

  // Depth-first, without recursion (a long chain of parents must not exhaust
  // the stack), refusing a gate that depends on itself.
  void order_gates() {
    const std::size_t n = model_->gates.size();
    std::vector<int> state(n, 0);  // 0 new, 1 on the path, 2 done
    std::vector<std::pair<int, std::size_t>> stack;  // gate, next dependency to visit
    const auto dependencies = [&](int g) {
      std::vector<int> deps;
      const GateSpec& s = model_->gates[static_cast<std::size_t>(g)];
      if (s.parent >= 0) deps.push_back(s.parent);
      deps.insert(deps.end(), s.operands.begin(), s.operands.end());
      return deps;
    };
    for (std::size_t start = 0; start < n; ++start) {
      if (state[start] != 0) continue;
      stack.emplace_back(static_cast<int>(start), 0);
      state[start] = 1;
      while (!stack.empty()) {
        auto& [g, next] = stack.back();
        const std::vector<int> deps = dependencies(g);
        if (next < deps.size()) {
          const int d = deps[next++];
          if (state[static_cast<std::size_t>(d)] == 1) {
            std::string path;
            bool on = false;
            for (const auto& [p, unused] : stack) {
              (void)unused;
              if (p == d) on = true;
              if (on) path += model_->gates[static_cast<std::size_t>(p)].info.id + " -> ";
            }
            path += model_->gates[static_cast<std::size_t>(d)].info.id;
            const GateSpec& s = model_->gates[static_cast<std::size_t>(d)];
            throw gate_file_error(model_->source + ", line " + std::to_string(s.line) + ": gate " + shown(s.info.id) +
                                  " depends on itself: " + path);
          }
          if (state[static_cast<std::size_t>(d)] == 0) {
            state[static_cast<std::size_t>(d)] = 1;
            stack.emplace_back(d, 0);
          }
        } else {
          state[static_cast<std::size_t>(g)] = 2;
          model_->order.push_back(g);
          stack.pop_back();
        }
      }
    }
  }

  std::string_view text_;
  std::shared_ptr<GateFile::Model> model_;
  std::unordered_map<std::string, int> quadrant_gates_;  // QuadrantGate ids, which are no gates
  std::vector<std::pair<std::size_t, std::vector<std::string>>> operand_ids_;
  std::vector<int> operand_lines_;
};

}  // namespace

GateFile GateFile::parse(std::string_view text, const std::string& source) {
  if (text.size() > max_gate_file_bytes) {
    throw gate_file_error(source + " is larger than " + std::to_string(max_gate_file_bytes >> 20) + " MiB");
  }
  Reader reader(text, source);
  return GateFile(reader.read());
}

GateFile GateFile::read(const std::string& path) {
  const auto failure = [&](const char* what) {
    return std::runtime_error(std::string(what) + " '" + path + "': " + std::strerror(errno));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw failure("cannot open the gate file");
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    throw failure("cannot read the gate file");
  }
  // Read one byte past the limit, so that a larger file (or an endless pipe)
  // is refused without being read whole.
  std::string text;
  char block[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0) {
      if (errno == EINTR) continue;
      const auto error = failure("cannot read the gate file");
      ::close(fd);
      throw error;
    }
    if (got == 0) break;
    text.append(block, static_cast<std::size_t>(got));
    if (text.size() > max_gate_file_bytes) {
      ::close(fd);
      throw gate_file_error("the gate file '" + path + "' is larger than " + std::to_string(max_gate_file_bytes >> 20) +
                            " MiB");
    }
  }
  ::close(fd);
  return parse(text, path);
}

const std::vector<GateInfo>& GateFile::gates() const { return model_->infos; }

std::optional<std::size_t> GateFile::find(std::string_view id) const {
  auto found = model_->gate_index.find(std::string(id));
  if (found == model_->gate_index.end()) return std::nullopt;
  return found->second;
}

}  // namespace tessel::gating
