#include "fcs/fcs_layout.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include <tessel/text.hpp>

namespace tessel::fcs {

std::string channel_keyword(std::size_t channel, const char* suffix) {
  return "$P" + std::to_string(channel + 1) + suffix;
}

namespace {

// Smallest k with 2^k >= range (64 when no such k below 64).
unsigned bits_for_range(double range) {
  unsigned k = 0;
  while (k < 64 && std::ldexp(1.0, static_cast<int>(k)) < range) ++k;
  return k;
}

const char* type_letter(ValueType type) {
  return type == ValueType::f32 ? "F" : type == ValueType::f64 ? "D" : "I";
}

// The file's $DATATYPE.
ValueType file_value_type(const Text& text) {
  const std::string& datatype = text.required("$DATATYPE");
  const std::string type_name = upper(trimmed(datatype, blanks));
  if (type_name == "F") return ValueType::f32;
  if (type_name == "D") return ValueType::f64;
  if (type_name == "I") return ValueType::integer;
  if (type_name == "A") {
    malformed("keyword " + keyword_text("$DATATYPE", datatype) +
              " (values as ASCII text) is not supported: only F, D and I are read");
  }
  malformed("keyword " + keyword_text("$DATATYPE", datatype) + " is not F, D, I or A");
}

// A channel's own type ($PnDATATYPE, FCS 3.2), else the file's.
ValueType channel_value_type(const Text& text, std::size_t c, ValueType file_type) {
  const std::string name = channel_keyword(c, "DATATYPE");
  const std::string* value = text.find(name);
  if (!value) return file_type;
  const std::string type_name = upper(trimmed(*value, blanks));
  if (type_name == "F") return ValueType::f32;
  if (type_name == "D") return ValueType::f64;
  if (type_name == "I") return ValueType::integer;
  malformed("keyword " + keyword_text(name, *value) + " is not I, F or D");
}

// Amplification "decades,offset" of $PnE; nullopt for each part not a number.
std::pair<std::optional<double>, std::optional<double>> amplification(std::string_view e) {
  const std::size_t comma = e.find(',');
  if (comma == std::string_view::npos) return {};
  return {real_number(e.substr(0, comma)), real_number(e.substr(comma + 1))};
}

ChannelLayout channel_layout(const Text& text, std::size_t c, ValueType type, bool per_channel_type,
                             std::vector<std::string>& warnings) {
  ChannelLayout L;
  L.type = type;
  const std::string b_name = channel_keyword(c, "B");
  const std::string& b_value = text.required(b_name);
  const auto bits = whole_number(b_value);
  if (!bits) malformed("keyword " + keyword_text(b_name, b_value) + " is not a number of bits");
  const char* expected = type == ValueType::f32 ? "32" : type == ValueType::f64 ? "64" : nullptr;
  if (expected && *bits != std::stoul(expected)) {
    malformed("keyword " + keyword_text(b_name, b_value) + " does not match " +
              (per_channel_type ? channel_keyword(c, "DATATYPE") : std::string("$DATATYPE")) + " " +
              type_letter(type) + ", which needs " + expected + " bits");
  }
  if (*bits == 0 || *bits % 8 != 0 || *bits > 64) {
    malformed("keyword " + keyword_text(b_name, b_value) +
              ": integer channels must use a multiple of 8 bits, from 8 to 64");
  }
  L.bytes = static_cast<unsigned>(*bits / 8);
  const std::string r_name = channel_keyword(c, "R");
  const std::string* r_value = text.find(r_name);
  if (r_value) {
    auto range = real_number(*r_value);
    if (!range || *range < 0) malformed("keyword " + keyword_text(r_name, *r_value) + " is not a range");
    L.range = *range;
  }
  const std::string e_name = channel_keyword(c, "E");
  const std::string* e_value = text.find(e_name);
  if (type != ValueType::integer) {
    if (e_value) {
      const auto f1 = amplification(*e_value).first;
      if (f1 && *f1 > 0) {
        warnings.push_back("FCS file: keyword " + keyword_text(e_name, *e_value) +
                           " is ignored: floating-point values are stored linear");
      }
    }
    return L;
  }
  if (!r_value) malformed("the required keyword " + r_name + " is missing from TEXT");
  if (L.range < 1) malformed("keyword " + keyword_text(r_name, *r_value) + " is below 1 for integer data");
  // Bits above the range are not part of the value (some instruments put
  // flags there).
  const unsigned kept = std::min<unsigned>(bits_for_range(L.range), static_cast<unsigned>(*bits));
  L.mask = kept >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << kept) - 1;
  if (e_value) {
    const auto [f1, f2] = amplification(*e_value);
    if (!f1 || !f2 || *f1 < 0 || *f2 < 0) {
      malformed("keyword " + keyword_text(e_name, *e_value) + " is not an amplification 'decades,offset'");
    }
    if (*f1 > 0) {
      L.log_decades = *f1;
      // An offset of 0 with decades given is read as 1, as older files mean.
      L.log_offset = *f2 > 0 ? *f2 : 1.0;
    }
  }
  return L;
}

// Byte order of the values: true for little-endian.
bool little_endian_order(const Text& text) {
  const std::string& value = text.required("$BYTEORD");
  std::vector<unsigned> order;
  std::string_view rest = value;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const auto n = whole_number(rest.substr(0, comma));
    if (!n || *n > 8) {
      order.clear();
      break;
    }
    order.push_back(static_cast<unsigned>(*n));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  const std::size_t n = order.size();
  if (n >= 2) {
    bool ascending = true, descending = true;
    for (std::size_t i = 0; i < n; ++i) {
      ascending = ascending && order[i] == i + 1;
      descending = descending && order[i] == n - i;
    }
    if (ascending) return true;
    if (descending) return false;
  }
  malformed("keyword " + keyword_text("$BYTEORD", value) +
            " is not a supported byte order (1,2,3,4 or 4,3,2,1, or the 2-byte forms 1,2 and 2,1)");
}

}  // namespace

DataLayout data_format(const Text& text, const std::string& version) {
  // FCS 3.2 retires $MODE: its files are list mode, with or without it.
  const std::string* mode = text.find("$MODE");
  if (!mode && version != "FCS3.2") text.required("$MODE");
  if (mode && upper(trimmed(*mode, blanks)) != "L") {
    malformed("keyword " + keyword_text("$MODE", *mode) + " is not supported: only list mode (L) is read");
  }
  DataLayout layout;
  layout.file_type = file_value_type(text);
  layout.little = little_endian_order(text);
  const std::string& par_value = text.required("$PAR");
  const auto par = whole_number(par_value);
  // Every channel needs its own keywords, so $PAR cannot exceed their count.
  if (!par || *par == 0 || *par > text.keywords.size()) {
    malformed("keyword " + keyword_text("$PAR", par_value) + " is not a channel count this TEXT can describe");
  }
  layout.channel_count = static_cast<std::size_t>(*par);
  return layout;
}

void add_channel_layouts(const Text& text, DataLayout& layout, std::vector<std::string>& warnings) {
  layout.channels.clear();
  layout.channels.reserve(layout.channel_count);
  layout.uniform = true;
  for (std::size_t c = 0; c < layout.channel_count; ++c) {
    const bool own_type = text.find(channel_keyword(c, "DATATYPE")) != nullptr;
    const ValueType type = channel_value_type(text, c, layout.file_type);
    ChannelLayout L = channel_layout(text, c, type, own_type, warnings);
    layout.bytes_per_event += L.bytes;
    layout.needs_double = layout.needs_double || type == ValueType::f64 || L.log_decades > 0 ||
                          (type == ValueType::integer && L.mask > (std::uint64_t{1} << 24) - 1);
    if (c == 0) layout.common_type = type;
    layout.uniform = layout.uniform && type == layout.common_type;
    layout.channels.push_back(L);
  }
  if (!layout.uniform) layout.common_type = ValueType::integer;
}

}  // namespace tessel::fcs
