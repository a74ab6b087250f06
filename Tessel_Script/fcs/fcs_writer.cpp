#include "fcs/fcs_writer.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

#include "escaped_text.hpp"
#include <tessel/output_file.hpp>

namespace tessel_script {

namespace {

std::string upper_trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Keywords the new layout of the bytes sets itself.
bool replaced_keyword(const std::string& key, std::size_t original_channels) {
  static const std::set<std::string> layout_keywords = {
      "$BEGINANALYSIS", "$ENDANALYSIS", "$BEGINSTEXT", "$ENDSTEXT", "$BEGINDATA", "$ENDDATA", "$BYTEORD",
      "$DATATYPE",      "$MODE",        "$NEXTDATA",   "$PAR",      "$TOT"};
  if (layout_keywords.count(key)) return true;
  if (key.size() < 4 || key.compare(0, 2, "$P") != 0) return false;
  std::size_t i = 2;
  std::size_t channel = 0;
  while (i < key.size() && key[i] >= '0' && key[i] <= '9') {
    channel = std::min<std::size_t>(channel * 10 + static_cast<std::size_t>(key[i] - '0'), 1u << 30);
    ++i;
  }
  if (i == 2 || i == key.size()) return false;
  // Channel keywords past the original channels would describe the new ones.
  if (channel == 0 || channel > original_channels) return true;
  const std::string suffix = key.substr(i);
  return suffix == "B" || suffix == "E" || suffix == "N" || suffix == "R" || suffix == "DATATYPE";
}

// Amplification decades of an integer channel's $PnE, 0 when linear.
double log_decades(const FcsData& data, std::size_t channel) {
  const auto type = data.keyword("$DATATYPE");
  if (!type || upper_trimmed(*type) != "I") return 0;
  const auto e = data.keyword("$P" + std::to_string(channel + 1) + "E");
  if (!e) return 0;
  return std::atof(e->substr(0, e->find(',')).c_str());
}

std::string whole_number_text(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.0f", value);
  return text;
}

// Smallest whole number at or above every |value| of the column, at least 1.
template <class Value>
std::string covering_range(Value value_at, std::size_t rows) {
  double top = 1;
  for (std::size_t r = 0; r < rows; ++r) {
    const double v = std::fabs(value_at(r));
    if (std::isfinite(v)) top = std::max(top, std::ceil(v));
  }
  return whole_number_text(top);
}

bool exact_in_float(double v) {
  if (std::isnan(v)) return true;
  if (std::fabs(v) > static_cast<double>(FLT_MAX)) return std::isinf(v);
  return static_cast<double>(static_cast<float>(v)) == v;
}

char choose_delimiter(const std::vector<FcsKeyword>& keywords) {
  for (char candidate : std::string("|/\\!~^#")) {
    bool used = false;
    for (const FcsKeyword& k : keywords) {
      used = used || k.name.find(candidate) != std::string::npos || k.value.find(candidate) != std::string::npos;
    }
    if (!used) return candidate;
  }
  return '|';  // doubled wherever it appears
}

std::string text_segment(const std::vector<FcsKeyword>& keywords, char delimiter) {
  std::string text(1, delimiter);
  const auto append = [&](const std::string& token) {
    for (char c : token) {
      text += c;
      if (c == delimiter) text += c;
    }
    text += delimiter;
  };
  for (const FcsKeyword& k : keywords) {
    append(k.name);
    // A value cannot be empty: two delimiters in a row mean a literal one.
    append(k.value.empty() ? std::string(" ") : k.value);
  }
  return text;
}

std::string header_field(std::uint64_t offset) {
  char field[16];
  std::snprintf(field, sizeof field, "%8llu", static_cast<unsigned long long>(offset));
  return field;
}

template <class T>
void put_little(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) std::reverse(bytes, bytes + sizeof(T));
  out.append(bytes, sizeof(T));
}

}  // namespace

void write_fcs(const std::string& path, const FcsData& original, const std::vector<std::string>& names,
               const tessel::FloatMatrix& layout) {
  tessel::OutputFile file(path, "the FCS file");
  write_fcs(file, original, names, layout);
  file.commit();
}

void write_fcs(tessel::OutputFile& file, const FcsData& original, const std::vector<std::string>& names,
               const tessel::FloatMatrix& layout) {
  const std::size_t events = original.events;
  const std::size_t old_channels = original.channels();
  if (names.size() != layout.cols()) {
    throw std::invalid_argument("the FCS output has " + std::to_string(names.size()) + " names for " +
                                std::to_string(layout.cols()) + " layout columns");
  }
  if (layout.rows() != events) {
    throw std::invalid_argument("the FCS output has " + std::to_string(layout.rows()) + " layout rows for " +
                                std::to_string(events) + " events");
  }
  for (const std::string& name : names) {
    if (std::find(original.names.begin(), original.names.end(), name) != original.names.end()) {
      throw std::invalid_argument("the FCS file already has a channel named " + quoted_text(name) +
                                  "; the layout channels need names of their own (another runID)");
    }
  }

  bool doubles = false;
  if (original.double_precision) {
    for (double v : original.double_values.values()) {
      if (!exact_in_float(v)) {
        doubles = true;
        break;
      }
    }
  }
  const char* bits = doubles ? "64" : "32";

  // Keywords the standard requires, then the original ones that still hold.
  std::vector<FcsKeyword> keywords = {
      {"$BEGINANALYSIS", "0"}, {"$ENDANALYSIS", "0"}, {"$BEGINSTEXT", "0"}, {"$ENDSTEXT", "0"},
      {"$BEGINDATA", ""},      {"$ENDDATA", ""},      {"$BYTEORD", "1,2,3,4"},
      {"$DATATYPE", doubles ? "D" : "F"},             {"$MODE", "L"},       {"$NEXTDATA", "0"},
      {"$PAR", std::to_string(old_channels + names.size())},                {"$TOT", std::to_string(events)}};
  const std::size_t begin_data_at = 4, end_data_at = 5;
  for (std::size_t c = 0; c < old_channels + names.size(); ++c) {
    const std::string p = "$P" + std::to_string(c + 1);
    std::string range;
    std::string name;
    if (c < old_channels) {
      name = original.names[c];
      if (log_decades(original, c) > 0) {
        range = covering_range([&](std::size_t r) { return original.value(r, c); }, events);
      } else {
        range = original.keyword(p + "R").value_or("");
        if (range.empty()) range = covering_range([&](std::size_t r) { return original.value(r, c); }, events);
      }
    } else {
      const std::size_t k = c - old_channels;
      name = names[k];
      range = covering_range([&](std::size_t r) { return static_cast<double>(layout(r, k)); }, events);
    }
    keywords.push_back({p + "B", bits});
    keywords.push_back({p + "E", "0,0"});
    keywords.push_back({p + "N", name});
    keywords.push_back({p + "R", range});
  }
  for (const FcsKeyword& k : original.keywords) {
    if (!replaced_keyword(upper_trimmed(k.name), old_channels)) keywords.push_back(k);
  }

  // The offsets are part of TEXT, so its length is settled by repeating.
  const std::uint64_t text_begin = 58;
  const std::size_t channels = old_channels + names.size();
  const std::uint64_t data_length = static_cast<std::uint64_t>(events) * channels * (doubles ? 8 : 4);
  const char delimiter = choose_delimiter(keywords);
  std::string text;
  std::uint64_t data_begin = 0;
  for (int round = 0; round < 8; ++round) {
    keywords[begin_data_at].value = std::to_string(data_begin);
    keywords[end_data_at].value = std::to_string(data_begin + data_length - 1);
    text = text_segment(keywords, delimiter);
    const std::uint64_t next = text_begin + text.size();
    if (next == data_begin) break;
    data_begin = next;
  }
  const std::uint64_t text_end = text_begin + text.size() - 1;
  const std::uint64_t data_end = data_begin + data_length - 1;
  if (text_end > 99999999) {
    throw std::invalid_argument("the FCS output's TEXT is too long (" + std::to_string(text.size()) + " bytes)");
  }
  // HEADER offsets have 8 digits; larger files give 0 there and the offsets in TEXT.
  const bool fits = data_end <= 99999999;
  std::string header = "FCS3.1    " + header_field(text_begin) + header_field(text_end) +
                       header_field(fits ? data_begin : 0) + header_field(fits ? data_end : 0) + header_field(0) +
                       header_field(0);

  file.write(header);
  file.write(text);
  std::string block;
  block.reserve(1 << 20);
  for (std::size_t r = 0; r < events; ++r) {
    if (doubles) {
      for (std::size_t c = 0; c < old_channels; ++c) put_little(block, original.value(r, c));
      for (std::size_t k = 0; k < layout.cols(); ++k) put_little(block, static_cast<double>(layout(r, k)));
    } else {
      for (std::size_t c = 0; c < old_channels; ++c) put_little(block, static_cast<float>(original.value(r, c)));
      for (std::size_t k = 0; k < layout.cols(); ++k) put_little(block, layout(r, k));
    }
    if (block.size() >= (1 << 20)) {
      file.write(block);
      block.clear();
    }
  }
  file.write(block);
}

}  // namespace tessel_script
