#include "channel_selection.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <tessel/number_text.hpp>
#include <tessel/preparation.hpp>
#include <tessel/text.hpp>

#include "escaped_text.hpp"

namespace tessel_script {

namespace {

using tessel::lower;
using tessel::trimmed;

std::string marker_of(const ChannelNames& table, std::size_t c) {
  return c < table.markers.size() ? table.markers[c] : std::string();
}

std::string shown_channel(const ChannelNames& table, std::size_t c) {
  return escaped_text(channel_label(table.names[c], marker_of(table, c)));
}

std::string available(const ChannelNames& table) {
  std::string out = "; available channels: ";
  for (std::size_t c = 0; c < table.names.size(); ++c) {
    if (c > 0) out += ", ";
    out += std::to_string(c + 1) + " " + shown_channel(table, c);
  }
  return out;
}

[[noreturn]] void refuse(const ChannelNames& table, const std::string& message) {
  throw std::invalid_argument(message + available(table));
}

// The channel one list entry names: its name, else its marker, else its number.
std::size_t resolve(const ChannelNames& table, std::string_view entry, const char* option) {
  const auto matches = [&](auto&& field) {
    std::vector<std::size_t> found;
    for (std::size_t c = 0; c < table.names.size(); ++c) {
      if (field(c)) found.push_back(c);
    }
    return found;
  };
  const auto ambiguous = [&](const std::vector<std::size_t>& found, const char* what) {
    std::string list;
    for (std::size_t c : found) list += (list.empty() ? "" : ", ") + std::to_string(c + 1);
    refuse(table, std::string(option) + " entry " + quoted_text(entry) + " is the " + what + " of channels " + list +
                      "; name one by its number");
  };
  for (const char* what : {"name", "marker"}) {
    const bool by_name = std::string_view(what) == "name";
    auto found = matches([&](std::size_t c) {
      return by_name ? table.names[c] == entry : (!entry.empty() && marker_of(table, c) == entry);
    });
    if (found.size() == 1) return found[0];
    if (found.size() > 1) ambiguous(found, what);
  }
  // Then the names and markers in any case and the marker part of a mass
  // cytometry label, as the library matches them.
  const tessel::cytometry::ChannelMatch loose =
      tessel::cytometry::match_channel(tessel::cytometry::ChannelNames{table.names, table.markers}, entry);
  if (loose.rule != "number" && loose.channels.size() == 1) return loose.channels[0];
  if (loose.rule != "number" && loose.channels.size() > 1) ambiguous(loose.channels, loose.rule.c_str());
  if (!entry.empty() && entry.find_first_not_of("0123456789") == std::string_view::npos && entry.size() < 10) {
    const std::size_t number = std::stoul(std::string(entry));
    if (number >= 1 && number <= table.names.size()) return number - 1;
    refuse(table, std::string(option) + " entry " + quoted_text(entry) + " is not a channel number from 1 to " +
                      std::to_string(table.names.size()));
  }
  refuse(table, std::string(option) + " names an unknown channel " + quoted_text(entry));
}

std::vector<std::size_t> resolve_list(const ChannelNames& table, const std::string& list, const char* option) {
  std::vector<std::size_t> chosen;
  std::vector<std::string> entries;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    const std::string_view entry =
        trimmed(std::string_view(list).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (entry.empty()) refuse(table, std::string(option) + " " + quoted_text(list) + " has an empty entry");
    const std::size_t c = resolve(table, entry, option);
    const auto seen = std::find(chosen.begin(), chosen.end(), c);
    if (seen != chosen.end()) {
      refuse(table, std::string(option) + " names channel " + shown_channel(table, c) + " twice (as " +
                        quoted_text(entries[static_cast<std::size_t>(seen - chosen.begin())]) + " and " +
                        quoted_text(entry) + ")");
    }
    chosen.push_back(c);
    entries.emplace_back(entry);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return chosen;
}

}  // namespace

std::vector<std::size_t> resolve_channel_list(const ChannelNames& table, const std::string& list, const char* option) {
  return resolve_list(table, list, option);
}

std::size_t resolve_channel(const ChannelNames& table, std::string_view entry, const char* option) {
  const std::string_view wanted = trimmed(entry);
  if (wanted.empty()) refuse(table, std::string(option) + " names no channel");
  return resolve(table, wanted, option);
}

std::string channel_label(const std::string& name, const std::string& marker) {
  return marker.empty() ? name : name + " (" + marker + ")";
}

std::vector<std::size_t> select_channels(const ChannelNames& table, const ChannelChoice& choice) {
  std::vector<bool> in(table.names.size(), false);
  if (choice.channels) {
    for (std::size_t c : resolve_list(table, *choice.channels, "--channels")) in[c] = true;
  } else {
    for (std::size_t c = 0; c < table.names.size(); ++c) {
      in[c] = !(choice.drop_time_by_default && lower(table.names[c]) == "time");
    }
  }
  if (choice.exclude_channels) {
    for (std::size_t c : resolve_list(table, *choice.exclude_channels, "--exclude-channels")) in[c] = false;
  }
  std::vector<std::size_t> selected;
  for (std::size_t c = 0; c < in.size(); ++c) {
    if (in[c]) selected.push_back(c);
  }
  if (selected.empty()) refuse(table, "the channel selection is empty");
  return selected;
}

double checked_cofactor(double cofactor) {
  if (!std::isfinite(cofactor) || cofactor <= 0) {
    throw std::invalid_argument("the --arcsinh cofactor must be a finite number above 0, got " +
                                tessel::format_double(cofactor));
  }
  return cofactor;
}

namespace {

// One chosen value as the run uses it; refuses one that is not finite.
float chosen_value(double x, std::size_t event, std::size_t c, const ChannelNames& table,
                   std::optional<double> cofactor) {
  if (!std::isfinite(x)) {
    const std::string name = c < table.names.size() ? shown_channel(table, c) : std::to_string(c + 1);
    throw std::invalid_argument("channel " + name + " holds " + tessel::format_double(x) + " at event " +
                                std::to_string(event + 1) + "; only finite values can be embedded");
  }
  return static_cast<float>(cofactor ? std::asinh(x / *cofactor) : x);
}

void check_gather(std::size_t cols, const std::vector<std::size_t>& columns, std::optional<double> cofactor) {
  if (cofactor) checked_cofactor(*cofactor);
  for (std::size_t c : columns) {
    if (c >= cols) throw std::invalid_argument("channel " + std::to_string(c + 1) + " is not in the table");
  }
}

}  // namespace

template <class T>
tessel::FloatMatrix gather_channels(const tessel::Matrix<T>& values, const std::vector<std::size_t>& columns,
                                    const ChannelNames& table, std::optional<double> cofactor) {
  check_gather(values.cols(), columns, cofactor);
  tessel::FloatMatrix out(values.rows(), columns.size());
  for (std::size_t r = 0; r < values.rows(); ++r) {
    const T* row = values.data() + r * values.cols();
    float* dst = out.data() + r * columns.size();
    for (std::size_t k = 0; k < columns.size(); ++k) {
      dst[k] = chosen_value(static_cast<double>(row[columns[k]]), r, columns[k], table, cofactor);
    }
  }
  return out;
}

tessel::FloatMatrix take_channels(tessel::FloatMatrix&& values, const std::vector<std::size_t>& columns,
                                  const ChannelNames& table, std::optional<double> cofactor) {
  check_gather(values.cols(), columns, cofactor);
  const std::size_t rows = values.rows(), cols = values.cols(), m = columns.size();
  if (m > cols) return gather_channels(values, columns, table, cofactor);
  bool every_channel_in_order = !cofactor && m == cols;
  for (std::size_t k = 0; every_channel_in_order && k < m; ++k) every_channel_in_order = columns[k] == k;
  if (every_channel_in_order) {
    // Nothing moves and nothing is scaled: the values only need their check,
    // in the order the copying loop below would meet them.
    const float* v = values.data();
    for (std::size_t e = 0; e < rows * cols; ++e) {
      if (!std::isfinite(v[e])) chosen_value(static_cast<double>(v[e]), e / cols, e % cols, table, cofactor);
    }
    return std::move(values);
  }
  std::vector<float> v = std::move(values.values());
  values = tessel::FloatMatrix();
  // Row r's choices are read out whole before they are written at r * m,
  // which ends no later than row r + 1 begins (m <= cols), so every row is
  // read before anything is written over it, whatever the columns' order.
  std::vector<float> row(m);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* src = v.data() + r * cols;
    for (std::size_t k = 0; k < m; ++k) row[k] = chosen_value(static_cast<double>(src[columns[k]]), r, columns[k], table, cofactor);
    std::copy(row.begin(), row.end(), v.begin() + static_cast<std::ptrdiff_t>(r * m));
  }
  v.resize(rows * m);
  // A few channels out of many would keep the whole table's room.
  if (v.capacity() / 2 > v.size()) v.shrink_to_fit();
  return tessel::FloatMatrix(rows, m, std::move(v));
}

template tessel::FloatMatrix gather_channels<float>(const tessel::Matrix<float>&, const std::vector<std::size_t>&,
                                                    const ChannelNames&, std::optional<double>);
template tessel::FloatMatrix gather_channels<double>(const tessel::Matrix<double>&, const std::vector<std::size_t>&,
                                                     const ChannelNames&, std::optional<double>);

}  // namespace tessel_script
