// Which measured channels a run embeds, and the arcsinh scaling of their
// values: shared by FCS and CSV input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tessel/matrix.hpp>

namespace tessel_script {

// "name (marker)", or just the name when the marker is empty.
std::string channel_label(const std::string& name, const std::string& marker);

// The channels of a table: names, and markers ("" for none; may be empty
// altogether for tables without markers).
struct ChannelNames {
  std::vector<std::string> names;
  std::vector<std::string> markers;
};

struct ChannelChoice {
  // --channels: comma-separated names, markers or 1-based numbers to embed.
  std::optional<std::string> channels;
  // --exclude-channels: the same kind of list, left out of the selection.
  std::optional<std::string> exclude_channels;
  // Without --channels every channel is a candidate, except (when set, as
  // for FCS input) one named "Time" in any case.
  bool drop_time_by_default = false;
};

// The 0-based channels to embed, in table order. A list entry matches a
// channel's name, else its marker, else a channel number; blanks around
// entries are ignored. Throws std::invalid_argument for an empty entry, an
// unknown or ambiguous entry, a channel named twice in one list, and an empty
// selection; each message names the entry and lists the available channels.
std::vector<std::size_t> select_channels(const ChannelNames& table, const ChannelChoice& choice);

// The one channel `entry` names (name, else marker, else number), with the
// same refusals as a list entry; `option` names the option in messages.
std::size_t resolve_channel(const ChannelNames& table, std::string_view entry, const char* option);

// The 0-based channels of a comma-separated list, in the list's order, with
// the refusals of select_channels; `option` names the option in messages.
std::vector<std::size_t> resolve_channel_list(const ChannelNames& table, const std::string& list, const char* option);

// A usable --arcsinh cofactor: finite and above 0; throws std::invalid_argument
// naming the value otherwise.
double checked_cofactor(double cofactor);

// Single-precision rows x selected of the chosen columns of `values`, each x
// replaced by asinh(x / cofactor) when a cofactor is given (computed in double
// precision, then rounded). Throws std::invalid_argument naming the channel
// and the 1-based event when a chosen value (before scaling) is not finite.
template <class T>
tessel::FloatMatrix gather_channels(const tessel::Matrix<T>& values, const std::vector<std::size_t>& columns,
                                    const ChannelNames& table, std::optional<double> cofactor);

// The same values, written over the table's own storage, which the result
// takes over (no second copy of the table is ever held); `values` is left
// empty. Should a value be refused, `values` is lost.
tessel::FloatMatrix take_channels(tessel::FloatMatrix&& values, const std::vector<std::size_t>& columns,
                                  const ChannelNames& table, std::optional<double> cofactor);

extern template tessel::FloatMatrix gather_channels<float>(const tessel::Matrix<float>&,
                                                           const std::vector<std::size_t>&, const ChannelNames&,
                                                           std::optional<double>);
extern template tessel::FloatMatrix gather_channels<double>(const tessel::Matrix<double>&,
                                                            const std::vector<std::size_t>&, const ChannelNames&,
                                                            std::optional<double>);

}  // namespace tessel_script
