// How a cytometry table becomes the rows a map is fitted on: which channels,
// the compensation, and each channel's scale. The defaults for FCS files
// (measurement channels only, the file's spillover matrix, logicle for
// fluorescence and arcsinh for mass cytometry), the record kept with a saved
// map, and the one routine that applies it, shared by the tool and the
// Python and R packages.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tessel/cytometry.hpp>
#include <tessel/matrix.hpp>

namespace tessel::cytometry {

// ----------------------------------------------------------- channel names

// The channels of a table: $PnN names, $PnS markers ("" where none; may be
// empty altogether).
struct ChannelNames {
  std::vector<std::string> names;
  std::vector<std::string> markers;
};

// The channels one user entry (a name, marker or 1-based number) can mean,
// tried in this order, the first rule with any match deciding: the exact name,
// the exact marker, the name in any case, the marker in any case, the marker
// part of a mass-cytometry name or marker in any case ("CD16" for
// "209Bi_CD16"), and last a channel number. `rule` names the deciding rule
// ("name", "marker", "name in any case", "marker in any case",
// "marker part", "number"); `channels` holds every match of it (more than
// one: ambiguous). No match: `channels` empty, rule "".
struct ChannelMatch {
  std::vector<std::size_t> channels;
  std::string rule;
};
ChannelMatch match_channel(const ChannelNames& table, std::string_view entry);

// The marker part of a mass-cytometry label "<mass><element>_<marker>" (or
// "<element><mass>_<marker>"), e.g. "CD16" of "209Bi_CD16"; "" when the label
// is not of that form.
std::string mass_marker_part(std::string_view label);

// --------------------------------------------------------------- the record

enum class ScaleKind { linear, arcsinh, logicle };

// "linear", "arcsinh", "logicle"; parse_scale_kind refuses anything else
// (std::invalid_argument naming the text).
const char* scale_name(ScaleKind kind);
ScaleKind parse_scale_kind(std::string_view text);

// One channel's scale with its parameters.
struct ChannelScale {
  ScaleKind kind = ScaleKind::linear;
  double cofactor = 5.0;   // arcsinh: asinh(x / cofactor)
  LogicleParams logicle;   // logicle: T, W, M, A as applied (W included when estimated)
  bool W_estimated = false;
  friend bool operator==(const ChannelScale&, const ChannelScale&) = default;
};

// What was done to a table to give the fitted rows: kept with a saved map so
// that every file placed on it is prepared exactly the same way.
struct Preparation {
  std::vector<std::string> channels;   // embedded channels, by name, in order
  std::optional<Spillover> spillover;  // compensation applied before the scales, over its channels
  std::string spillover_source;        // where it came from: "$SPILLOVER", "SPILL", a file name
  std::vector<ChannelScale> scales;    // one per embedded channel

  friend bool operator==(const Preparation& a, const Preparation& b) {
    return a.channels == b.channels && a.scales == b.scales && a.spillover.has_value() == b.spillover.has_value() &&
           (!a.spillover || (a.spillover->channels == b.spillover->channels &&
                             a.spillover->values == b.spillover->values));
  }
};

// The record as text (one item a line) and back; the values are written
// exactly. preparation_from_text refuses malformed text naming the line.
std::string preparation_to_text(const Preparation& p);
Preparation preparation_from_text(std::string_view text);

// --------------------------------------------------------------- the policy

// What the policy reads of a table.
struct TableInfo {
  ChannelNames channels;
  std::vector<double> ranges;                                 // $PnR per channel, 0 unknown
  std::vector<std::pair<std::string, std::string>> keywords;  // TEXT keywords (FCS); empty for CSV
  bool fcs = false;  // FCS defaults (channel choice, compensation, scales); else a CSV table's
};

// Per-channel logicle parameters given by the user; unset ones are chosen
// (T from $PnR, W estimated, M = 4.5, A = 0).
struct LogicleOverride {
  std::optional<double> T, W, M, A;
};

// The user's choices; unset means the default for the kind of table.
struct PreparationOptions {
  std::optional<std::vector<std::size_t>> columns;  // the channels to embed (0-based, resolved by the caller)
  std::vector<std::size_t> excluded;                // channels left out
  enum class Compensation { automatic, none, given } compensation = Compensation::automatic;
  std::optional<Spillover> spillover;           // given: the matrix (e.g. from a CSV file)
  std::string spillover_source;                 // given: its name for messages
  std::optional<ScaleKind> transform;           // every embedded channel's scale
  std::optional<double> arcsinh;                // one cofactor for every channel (implies arcsinh)
  std::vector<std::pair<std::string, double>> cofactors;           // entry -> cofactor (implies arcsinh)
  std::vector<std::pair<std::string, LogicleOverride>> logicle;    // entry ("" = all) -> parameters
  bool any_given() const;
};

// Parses "--cofactors"' "CH=V,CH=V" and "--logicle"'s "CH:T=..,W=..;CH:..."
// (a group without "CH:" applies to every logicle channel). Refuse
// malformed text (std::invalid_argument naming the entry).
std::vector<std::pair<std::string, double>> parse_cofactors(std::string_view text);
std::vector<std::pair<std::string, LogicleOverride>> parse_logicle_overrides(std::string_view text);

// A decided preparation, before it is applied: the record (W not yet
// estimated where it is to be) and what to say about it.
struct PreparationPlan {
  Preparation preparation;
  std::vector<std::size_t> columns;  // the table's column of each embedded channel
  std::vector<std::pair<std::size_t, std::string>> left_out;  // column, why (FCS defaults)
  std::vector<std::string> warnings;  // already-prepared data and other things to print
  bool estimate_W = false;            // some logicle channel's W is to be estimated
};

// Decides the preparation of `table` under `options`. For FCS tables by
// default: channels other than scatter, time, bookkeeping and layout channels
// this tool wrote; the file's spillover matrix ($SPILLOVER, $SPILL or SPILL);
// logicle (T = $PnR) for fluorescence and arcsinh with cofactor 5 for mass
// cytometry; data another tool already prepared (Comp- names, values far below
// $PnR, passed as `far_below_range` per channel) neither compensated nor
// rescaled, with a warning. CSV tables keep every column, linear, unless the
// options say otherwise. Throws std::invalid_argument naming the problem
// (unknown or ambiguous entries with their candidates, a malformed or
// unusable matrix, bad parameters).
PreparationPlan plan_preparation(const TableInfo& table, const PreparationOptions& options,
                                 const std::vector<bool>& far_below_range = {});

// Channels whose every finite value lies far below their $PnR (a thousandth
// of it): the mark of values another tool already scaled. Reads the values
// of a rows x cols row-major table.
template <class T>
std::vector<bool> channels_far_below_range(const Matrix<T>& values, const std::vector<double>& ranges);

// The plan of a stored preparation for a new table: the same channels (by
// name, exactly, then by the matching rules), the same matrix and scales.
// `options` given with it must not contradict the record: each difference is
// refused, naming it. `columns`, when given, are the table's columns of the
// record's channels, already matched by the caller (e.g. by position).
PreparationPlan plan_from_record(const Preparation& record, const TableInfo& table,
                                 const PreparationOptions& options,
                                 const std::vector<std::size_t>* columns = nullptr);

// Applies a plan to the table's values (rows x all columns): compensation
// (in double, rounded to float), the W estimates (written into
// plan.preparation), then each channel's scale, giving rows x embedded
// channels in single precision. Refuses a non-finite value of an embedded or
// compensated channel, naming the channel and the 1-based event. `lines`
// receives what to print about the estimates. The float form works in the
// table's own storage, which the result takes over; the const forms leave the
// table as it was. All forms give the same bits.
FloatMatrix prepare(PreparationPlan& plan, FloatMatrix&& values, const ChannelNames& names,
                    std::vector<std::string>* lines = nullptr);
FloatMatrix prepare(PreparationPlan& plan, const Matrix<float>& values, const ChannelNames& names,
                    std::vector<std::string>* lines = nullptr);
FloatMatrix prepare(PreparationPlan& plan, const Matrix<double>& values, const ChannelNames& names,
                    std::vector<std::string>* lines = nullptr);

// The lines that describe a plan: channels used, channels left out and why,
// warnings, the compensation; then, once prepared (with W), each channel's scale.
std::vector<std::string> describe(const PreparationPlan& plan, const ChannelNames& names);
std::vector<std::string> describe_scales(const PreparationPlan& plan, const ChannelNames& names);

}  // namespace tessel::cytometry
