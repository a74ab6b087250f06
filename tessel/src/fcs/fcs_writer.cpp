// The FCS writer: the data set as read, its layout channels appended.
#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <tessel/fcs.hpp>
#include <tessel/output_file.hpp>
#include <tessel/tessel.hpp>
#include <tessel/text.hpp>

#include "fcs/fcs_frame.hpp"

namespace tessel {

namespace {

std::string upper_trimmed(std::string_view text) { return upper(trimmed(text, " ")); }

// Keywords the new layout of the bytes sets itself.
bool replaced_keyword(const std::string& key, std::size_t original_channels) {
  static const std::set<std::string> layout_keywords = {
      "$BEGINANALYSIS", "$ENDANALYSIS", "$BEGINSTEXT", "$ENDSTEXT", "$BEGINDATA", "$ENDDATA", "$BYTEORD",
      "$DATATYPE",      "$MODE",        "$NEXTDATA",   "$PAR",      "$TOT",
      "$ORIGINALITY",   "$LAST_MODIFIER", "$LAST_MODIFIED"};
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

// The keyword that marks channel c (0-based) as a layout this tool wrote.
std::string layout_keyword(std::size_t c) { return "TESSEL_P" + std::to_string(c + 1); }

// A layout mark of a channel past the original ones, which no longer exists.
bool stale_layout_keyword(const std::string& key, std::size_t original_channels) {
  if (key.compare(0, 8, "TESSEL_P") != 0 || key.size() == 8) return false;
  if (key.find_first_not_of("0123456789", 8) != std::string::npos || key.size() > 17) return false;
  return std::stoull(key.substr(8)) > original_channels;
}

// Amplification decades of an integer channel's $PnE, 0 when linear.
double log_decades(const FcsData& data, std::size_t channel) {
  const std::string p = "$P" + std::to_string(channel + 1);
  auto type = data.keyword(p + "DATATYPE");
  if (!type) type = data.keyword("$DATATYPE");
  if (!type || upper_trimmed(*type) != "I") return 0;
  const auto e = data.keyword(p + "E");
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

// A delimiter no keyword or value holds, so that none needs doubling: a value
// that starts or ends with a doubled delimiter would read back wrong. The
// usual ones first, then any other byte the format allows (1-126).
char choose_delimiter(const std::vector<FcsKeyword>& keywords) {
  bool used[128] = {};
  for (const FcsKeyword& k : keywords) {
    for (const std::string* token : {&k.name, &k.value}) {
      for (char c : *token) {
        if (static_cast<unsigned char>(c) < 128) used[static_cast<unsigned char>(c)] = true;
      }
    }
  }
  for (char candidate : std::string("|/\\!~^#")) {
    if (!used[static_cast<unsigned char>(candidate)]) return candidate;
  }
  for (int c = 1; c <= 126; ++c) {
    if (!used[c] && c != ' ') return static_cast<char>(c);
  }
  throw std::invalid_argument("the FCS output's keywords hold every byte a TEXT delimiter can be");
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

// $ORIGINALITY's values from least to most changed.
int originality_rank(std::string_view value) {
  static const char* const ranks[] = {"ORIGINAL", "NONDATAMODIFIED", "APPENDED", "DATAMODIFIED"};
  const std::string key = upper_trimmed(value);
  for (int k = 0; k < 4; ++k) {
    if (key == ranks[k]) return k;
  }
  return -1;
}

std::string originality(const FcsData& original, bool appended, bool linearised) {
  static const char* const names[] = {"Original", "NonDataModified", "Appended", "DataModified"};
  int rank = linearised ? 3 : appended ? 2 : 1;
  if (const auto was = original.keyword("$ORIGINALITY")) rank = std::max(rank, originality_rank(*was));
  return names[rank];
}

// When the file is written, UTC: the caller's time, else SOURCE_DATE_EPOCH
// (so that a build or test can write the same bytes twice), else now.
std::time_t modification_time(const FcsProvenance& provenance) {
  if (provenance.modified_at) return *provenance.modified_at;
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) {
    char* end = nullptr;
    const long long seconds = std::strtoll(epoch, &end, 10);
    if (end != epoch && *end == '\0' && seconds >= 0) return static_cast<std::time_t>(seconds);
  }
  return std::time(nullptr);
}

// dd-mmm-yyyy hh:mm:ss, the form FCS gives $LAST_MODIFIED, in English whatever the locale.
std::string fcs_time_text(std::time_t when) {
  static const char* const months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  std::tm t{};
  ::gmtime_r(&when, &t);
  char text[32];
  std::snprintf(text, sizeof text, "%02d-%s-%04d %02d:%02d:%02d", t.tm_mday, months[t.tm_mon], t.tm_year + 1900,
                t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

template <class T>
void put_little(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) std::reverse(bytes, bytes + sizeof(T));
  out.append(bytes, sizeof(T));
}

}  // namespace

namespace fcs {

Frame frame_data_set(std::vector<FcsKeyword> keywords, std::uint64_t data_length) {
  const auto at = [&](const char* name) {
    for (std::size_t k = 0; k < keywords.size(); ++k) {
      if (keywords[k].name == name) return k;
    }
    throw std::logic_error(std::string("the FCS output's keywords lack ") + name);
  };
  const std::size_t begin_data_at = at("$BEGINDATA"), end_data_at = at("$ENDDATA");
  // The offsets are part of TEXT, so its length is settled by repeating.
  const std::uint64_t text_begin = 58;
  const char delimiter = choose_delimiter(keywords);
  Frame frame;
  std::uint64_t data_begin = 0;
  for (int round = 0; round < 8; ++round) {
    keywords[begin_data_at].value = std::to_string(data_begin);
    keywords[end_data_at].value = std::to_string(data_begin + data_length - 1);
    frame.text = text_segment(keywords, delimiter);
    const std::uint64_t next = text_begin + frame.text.size();
    if (next == data_begin) break;
    data_begin = next;
  }
  const std::uint64_t text_end = text_begin + frame.text.size() - 1;
  frame.data_begin = data_begin;
  frame.data_end = data_begin + data_length - 1;
  if (text_end > 99999999) {
    throw std::invalid_argument("the FCS output's TEXT is too long (" + std::to_string(frame.text.size()) + " bytes)");
  }
  // HEADER offsets have 8 digits; larger files give 0 there and the offsets in TEXT.
  const bool fits = frame.data_end <= 99999999;
  frame.header = "FCS3.1    " + header_field(text_begin) + header_field(text_end) +
                 header_field(fits ? frame.data_begin : 0) + header_field(fits ? frame.data_end : 0) +
                 header_field(0) + header_field(0);
  return frame;
}

}  // namespace fcs

void write_fcs(const std::string& path, const FcsData& original, const std::vector<std::string>& names,
               const FloatMatrix& layout, const FcsProvenance& provenance) {
  OutputFile file(path, "the FCS file");
  write_fcs(file, original, names, layout, provenance);
  file.commit();
}

void write_fcs(OutputFile& file, const FcsData& original, const std::vector<std::string>& names,
               const FloatMatrix& layout, const FcsProvenance& provenance) {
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
    // Marks the channel as a layout, so that a later run on this file leaves
    // it out of the measurements whatever it is called.
    if (c >= old_channels) keywords.push_back({layout_keyword(c), "layout"});
  }
  bool linearised = false;
  for (std::size_t c = 0; c < old_channels; ++c) linearised = linearised || log_decades(original, c) > 0;
  keywords.push_back({"$ORIGINALITY", originality(original, !names.empty(), linearised)});
  keywords.push_back(
      {"$LAST_MODIFIER", provenance.modifier.empty() ? std::string("Tessel ") + version : provenance.modifier});
  keywords.push_back({"$LAST_MODIFIED", fcs_time_text(modification_time(provenance))});
  std::set<std::string> own;
  for (const FcsKeyword& k : provenance.keywords) own.insert(upper_trimmed(k.name));
  for (const FcsKeyword& k : original.keywords) {
    const std::string key = upper_trimmed(k.name);
    if (!replaced_keyword(key, old_channels) && !stale_layout_keyword(key, old_channels) && !own.count(key)) {
      keywords.push_back(k);
    }
  }
  for (const FcsKeyword& k : provenance.keywords) keywords.push_back(k);

  const std::size_t channels = old_channels + names.size();
  const std::uint64_t data_length = static_cast<std::uint64_t>(events) * channels * (doubles ? 8 : 4);
  const fcs::Frame frame = fcs::frame_data_set(std::move(keywords), data_length);

  file.write(frame.header);
  file.write(frame.text);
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

}  // namespace tessel
