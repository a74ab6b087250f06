#include "output/html_page.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <tessel/number_text.hpp>
#include <tessel/output_file.hpp>
#include <tessel/row_sample.hpp>

namespace tessel_script {

namespace {

constexpr std::string_view marker = "@@TESSEL_PAGE_DATA@@";
constexpr std::uint16_t missing_code = 65535;
constexpr double code_steps = 65534.0;

// A JSON string that is also safe inside an HTML script element: no "<",
// ">" or "&" appears as such, so no "</script>" can end it.
std::string json_string(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x7f) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string json_number(double v) { return std::isfinite(v) ? tessel::format_double(v) : std::string("0"); }

// Base64 of a byte stream handed over in pieces, passed on in blocks.
class Base64Writer {
 public:
  explicit Base64Writer(const std::function<void(std::string_view)>& sink) : sink_(sink) { out_.reserve(block + 4); }

  void add(const unsigned char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      carry_[held_++] = bytes[i];
      if (held_ == 3) emit();
    }
  }

  void finish() {
    if (held_ > 0) {
      const std::size_t had = held_;
      while (held_ < 3) carry_[held_++] = 0;
      emit();
      out_.resize(out_.size() - (3 - had));
      out_.append(3 - had, '=');
    }
    flush();
  }

 private:
  static constexpr std::size_t block = 1 << 20;

  void emit() {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::uint32_t v = (std::uint32_t{carry_[0]} << 16) | (std::uint32_t{carry_[1]} << 8) | carry_[2];
    out_ += alphabet[(v >> 18) & 63];
    out_ += alphabet[(v >> 12) & 63];
    out_ += alphabet[(v >> 6) & 63];
    out_ += alphabet[v & 63];
    held_ = 0;
    if (out_.size() >= block) flush();
  }

  void flush() {
    sink_(out_);
    out_.clear();
  }

  const std::function<void(std::string_view)>& sink_;
  std::string out_;
  unsigned char carry_[3] = {0, 0, 0};
  std::size_t held_ = 0;
};

// Little-endian bytes of a value, whatever the machine's order.
template <class T>
void put_le(std::vector<unsigned char>& bytes, T value) {
  for (std::size_t k = 0; k < sizeof(T); ++k) bytes.push_back(static_cast<unsigned char>(value >> (8 * k)));
}

void put_float(std::vector<unsigned char>& bytes, float v) {
  std::uint32_t bits = 0;
  static_assert(sizeof bits == sizeof v);
  std::memcpy(&bits, &v, sizeof v);
  put_le(bytes, bits);
}

}  // namespace

std::vector<std::size_t> page_rows(std::size_t events, std::uint64_t seed, std::size_t limit) {
  if (events <= limit) {
    std::vector<std::size_t> all(events);
    for (std::size_t r = 0; r < events; ++r) all[r] = r;
    return all;
  }
  return tessel::sample_rows(events, limit, seed);
}

QuantisedChannel quantise_channel(const tessel::FloatMatrix& values, std::size_t column) {
  QuantisedChannel q;
  const std::size_t n = values.rows();
  bool any = false;
  for (std::size_t r = 0; r < n; ++r) {
    const double v = values(r, column);
    if (!std::isfinite(v)) continue;
    if (!any || v < q.lo) q.lo = v;
    if (!any || v > q.hi) q.hi = v;
    any = true;
  }
  const double span = q.hi - q.lo;
  q.codes.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    const double v = values(r, column);
    if (!std::isfinite(v)) {
      q.codes[r] = missing_code;
    } else if (!(span > 0) || !std::isfinite(span)) {
      q.codes[r] = 0;
    } else {
      const double code = std::round((v - q.lo) / span * code_steps);
      q.codes[r] = static_cast<std::uint16_t>(std::clamp(code, 0.0, code_steps));
    }
  }
  return q;
}

void write_page(std::string_view page_template, const PageContent& content, const tessel::FloatMatrix& layout,
                const std::function<void(std::string_view)>& sink) {
  const std::size_t at = page_template.find(marker);
  if (at == std::string_view::npos) throw std::invalid_argument("the page template has no place for the data");
  if (layout.cols() < 2) {
    throw std::invalid_argument("the page shows two layout columns; this layout has " +
                                std::to_string(layout.cols()));
  }
  if (layout.rows() != content.file_events) {
    throw std::invalid_argument("a layout of " + std::to_string(layout.rows()) + " rows for " +
                                std::to_string(content.file_events) + " events");
  }
  if (content.layout_names.size() < 2) throw std::invalid_argument("the page needs the names of two layout columns");
  const std::size_t n = content.rows.size();
  if (content.values.rows() != n || content.values.cols() != content.channels.size()) {
    throw std::invalid_argument("the page's channel values are " + std::to_string(content.values.rows()) + " x " +
                                std::to_string(content.values.cols()) + ", not " + std::to_string(n) + " x " +
                                std::to_string(content.channels.size()));
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (content.rows[k] >= content.file_events || (k > 0 && content.rows[k] <= content.rows[k - 1])) {
      throw std::invalid_argument("the page's rows must be increasing row numbers of the input");
    }
  }
  const bool subsampled = n < content.file_events;

  std::vector<QuantisedChannel> channels;
  channels.reserve(content.channels.size());
  for (std::size_t c = 0; c < content.channels.size(); ++c) channels.push_back(quantise_channel(content.values, c));

  std::string header = "{\"format\":1,\"title\":" + json_string(content.title) +
                       ",\"events\":" + std::to_string(content.file_events) + ",\"shown\":" + std::to_string(n) +
                       ",\"subsampled\":" + (subsampled ? "true" : "false") +
                       ",\"seed\":" + std::to_string(subsampled ? content.seed : 0) +
                       ",\"event_numbers\":" + (subsampled ? "true" : "false") + ",\"layout\":{\"names\":[" +
                       json_string(content.layout_names[0]) + "," + json_string(content.layout_names[1]) +
                       "]},\"channels\":[";
  for (std::size_t c = 0; c < channels.size(); ++c) {
    if (c > 0) header += ',';
    header += "{\"label\":" + json_string(content.channels[c].label) +
              ",\"embedded\":" + (content.channels[c].embedded ? "true" : "false") +
              ",\"lo\":" + json_number(channels[c].lo) + ",\"hi\":" + json_number(channels[c].hi) + "}";
  }
  header += "]}";

  sink(page_template.substr(0, at));
  sink("<script id=\"tessel-header\" type=\"application/json\">");
  sink(header);
  sink("</script>\n<script id=\"tessel-points\" type=\"text/plain\">");
  Base64Writer base64(sink);
  std::vector<unsigned char> bytes;
  const auto pass_on = [&](bool force) {
    if (force || bytes.size() >= (1 << 20)) {
      base64.add(bytes.data(), bytes.size());
      bytes.clear();
    }
  };
  for (std::size_t column = 0; column < 2; ++column) {
    for (std::size_t r : content.rows) {
      put_float(bytes, layout(r, column));
      pass_on(false);
    }
  }
  if (subsampled) {
    for (std::size_t r : content.rows) {
      put_le(bytes, static_cast<std::uint32_t>(r + 1));
      pass_on(false);
    }
  }
  for (const QuantisedChannel& q : channels) {
    for (std::uint16_t code : q.codes) {
      put_le(bytes, code);
      pass_on(false);
    }
  }
  pass_on(true);
  base64.finish();
  sink("</script>");
  sink(page_template.substr(at + marker.size()));
}

void write_html_page(const std::string& path, const PageContent& content, const tessel::FloatMatrix& layout) {
  tessel::OutputFile file(path, "the page");
  write_html_page(file, content, layout);
  file.commit();
}

void write_html_page(tessel::OutputFile& file, const PageContent& content, const tessel::FloatMatrix& layout) {
  write_page(built_in_page_template(), content, layout, [&](std::string_view bytes) { file.write(bytes); });
}

}  // namespace tessel_script
