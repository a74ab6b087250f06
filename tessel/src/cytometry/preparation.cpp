// The preparation policy: which channels, which compensation, which scales.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <string>

#include <tessel/number_text.hpp>
#include <tessel/preparation.hpp>
#include <tessel/text.hpp>

namespace tessel::cytometry {
namespace {

using tessel::lower;

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::optional<std::string> keyword(const TableInfo& t, std::string_view name) {
  const std::string key = lower(name);
  for (const auto& [k, v] : t.keywords) {
    if (lower(trim(k)) == key) return v;
  }
  return std::nullopt;
}

std::string label(const ChannelNames& t, std::size_t c) {
  const std::string& m = c < t.markers.size() ? t.markers[c] : std::string();
  return m.empty() ? t.names[c] : t.names[c] + " (" + m + ")";
}

std::string available(const ChannelNames& t) {
  std::string out;
  for (std::size_t c = 0; c < t.names.size(); ++c) out += (c ? ", " : "") + std::to_string(c + 1) + " " + label(t, c);
  return out;
}

// The one embedded channel an option's entry names.
std::size_t resolve_entry(const ChannelNames& t, std::string_view entry, std::string_view option) {
  const ChannelMatch m = match_channel(t, entry);
  if (m.channels.size() == 1) return m.channels[0];
  if (m.channels.empty()) {
    throw std::invalid_argument(std::string(option) + " names an unknown channel \"" + std::string(entry) +
                                "\"; available channels: " + available(t));
  }
  std::string candidates;
  for (const std::size_t c : m.channels) candidates += (candidates.empty() ? "" : ", ") + std::to_string(c + 1) + " " + label(t, c);
  throw std::invalid_argument(std::string(option) + " entry \"" + std::string(entry) + "\" is ambiguous: it is the " +
                              m.rule + " of channels " + candidates + "; name one by its number");
}

bool is_time_name(const std::string& n) {
  if (n == "hdr-t") return true;
  if (!starts_with(n, "time")) return false;
  return n.size() == 4 || !std::isalpha(static_cast<unsigned char>(n[4]));
}

bool is_bookkeeping_name(const std::string& n) {
  static const char* names[] = {"event_length", "cell_length", "center", "offset", "width", "residual",
                                "event", "event #", "event_count", "eventcount", "event count", "eventnum",
                                "event_number", "sampleid", "sample_id", "beaddist"};
  for (const char* b : names) {
    if (n == b) return true;
  }
  return false;
}

bool is_scatter_name(const std::string& n) {
  if (starts_with(n, "fsc") || starts_with(n, "ssc")) return true;
  // Instruments that write "FS INT", "SS-A", "FS"
  if ((starts_with(n, "fs") || starts_with(n, "ss")) && (n.size() == 2 || !std::isalnum(static_cast<unsigned char>(n[2])))) {
    return true;
  }
  return false;
}

// "<element><mass>Di" as mass cytometers name their channels (Nd142Di), or a
// "<mass><element>_<marker>" label.
bool is_mass_name(const std::string& name) {
  if (!mass_marker_part(name).empty()) return true;
  std::size_t i = 0;
  if (i < name.size() && std::isupper(static_cast<unsigned char>(name[i]))) ++i; else return false;
  if (i < name.size() && std::islower(static_cast<unsigned char>(name[i]))) ++i;
  const std::size_t digits_at = i;
  while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]))) ++i;
  const std::size_t digits = i - digits_at;
  if (digits < 2 || digits > 3) return false;
  const std::string rest = name.substr(i);
  return rest.empty() || rest == "Di" || rest == "Dd";
}

// Why the FCS defaults leave channel c out, or "" to embed it.
std::string default_reason(const TableInfo& t, std::size_t c) {
  const std::string p = "$P" + std::to_string(c + 1);
  if (const auto layout = keyword(t, "TESSEL_P" + std::to_string(c + 1)); layout && lower(trim(*layout)) == "layout") {
    return "layout written by Tessel";
  }
  if (const auto type = keyword(t, p + "TYPE")) {
    const std::string ty = lower(trim(*type));
    if (ty == "forward_scatter" || ty == "side_scatter") return "scatter";
    if (ty == "time") return "time";
    if (ty == "index" || ty == "classification") return "bookkeeping";
  }
  const std::string n = lower(trim(t.channels.names[c]));
  if (is_scatter_name(n)) return "scatter";
  if (is_time_name(n)) return "time";
  if (is_bookkeeping_name(n)) return "bookkeeping";
  return "";
}

bool is_mass_cytometry(const TableInfo& t, const std::vector<std::size_t>& columns) {
  if (const auto cyt = keyword(t, "$CYT")) {
    const std::string c = lower(*cyt);
    for (const char* m : {"cytof", "helios", "fluidigm", "mass cytomet", "hyperion", "standard biotools"}) {
      if (c.find(m) != std::string::npos) return true;
    }
  }
  std::size_t mass = 0;
  for (const std::size_t c : columns) {
    const auto type = keyword(t, "$P" + std::to_string(c + 1) + "TYPE");
    const std::string marker = c < t.channels.markers.size() ? t.channels.markers[c] : "";
    if ((type && lower(trim(*type)) == "mass") || is_mass_name(t.channels.names[c]) || is_mass_name(marker)) ++mass;
  }
  return !columns.empty() && 2 * mass >= columns.size();
}

std::string name_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

void check_columns(const TableInfo& t, const std::vector<std::size_t>& cols, const char* what) {
  for (const std::size_t c : cols) {
    if (c >= t.channels.names.size()) {
      throw std::invalid_argument(std::string(what) + " names column " + std::to_string(c + 1) + " of a table of " +
                                  std::to_string(t.channels.names.size()));
    }
  }
}

}  // namespace

const char* scale_name(ScaleKind kind) {
  switch (kind) {
    case ScaleKind::linear: return "linear";
    case ScaleKind::arcsinh: return "arcsinh";
    case ScaleKind::logicle: return "logicle";
  }
  return "linear";
}

ScaleKind parse_scale_kind(std::string_view text) {
  const std::string t = lower(trim(text));
  if (t == "linear") return ScaleKind::linear;
  if (t == "arcsinh") return ScaleKind::arcsinh;
  if (t == "logicle") return ScaleKind::logicle;
  throw std::invalid_argument("unknown scale \"" + std::string(text) + "\"; use logicle, arcsinh or linear");
}

bool PreparationOptions::any_given() const {
  return columns.has_value() || !excluded.empty() || compensation != Compensation::automatic || transform ||
         arcsinh || !cofactors.empty() || !logicle.empty();
}

namespace {
double number_in(std::string_view text, std::string_view where) {
  const std::string t = trim(text);
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (t.empty() || end != t.c_str() + t.size() || !std::isfinite(v)) {
    throw std::invalid_argument(std::string(where) + ": \"" + t + "\" is not a finite number");
  }
  return v;
}
}  // namespace

std::vector<std::pair<std::string, double>> parse_cofactors(std::string_view text) {
  std::vector<std::pair<std::string, double>> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string entry = trim(text.substr(start, end - start));
    const std::size_t eq = entry.rfind('=');
    if (eq == std::string::npos || trim(entry.substr(0, eq)).empty()) {
      throw std::invalid_argument("--cofactors entry \"" + entry + "\" should read CHANNEL=COFACTOR");
    }
    const double v = number_in(entry.substr(eq + 1), "--cofactors entry \"" + entry + "\"");
    if (!(v > 0)) throw std::invalid_argument("--cofactors entry \"" + entry + "\": the cofactor must be above 0");
    out.emplace_back(trim(entry.substr(0, eq)), v);
    start = end + 1;
  }
  return out;
}

std::vector<std::pair<std::string, LogicleOverride>> parse_logicle_overrides(std::string_view text) {
  std::vector<std::pair<std::string, LogicleOverride>> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string group = trim(text.substr(start, end - start));
    start = end + 1;
    if (group.empty()) throw std::invalid_argument("--logicle has an empty group in \"" + std::string(text) + "\"");
    std::string channel, params = group;
    const std::size_t colon = group.rfind(':');
    if (colon != std::string::npos) {
      channel = trim(group.substr(0, colon));
      params = group.substr(colon + 1);
      if (channel.empty()) throw std::invalid_argument("--logicle group \"" + group + "\" names no channel before ':'");
    }
    LogicleOverride o;
    std::size_t p = 0;
    while (p <= params.size()) {
      std::size_t q = params.find(',', p);
      if (q == std::string::npos) q = params.size();
      const std::string item = trim(std::string_view(params).substr(p, q - p));
      p = q + 1;
      const std::size_t eq = item.find('=');
      const std::string key = eq == std::string::npos ? item : trim(item.substr(0, eq));
      std::optional<double>* slot = key == "T" ? &o.T : key == "W" ? &o.W : key == "M" ? &o.M : key == "A" ? &o.A : nullptr;
      if (eq == std::string::npos || slot == nullptr) {
        throw std::invalid_argument("--logicle group \"" + group + "\": \"" + item +
                                    "\" should read T=, W=, M= or A= and a number");
      }
      if (slot->has_value()) throw std::invalid_argument("--logicle group \"" + group + "\" gives " + key + " twice");
      *slot = number_in(item.substr(eq + 1), "--logicle group \"" + group + "\"");
    }
    out.emplace_back(channel, o);
  }
  return out;
}

PreparationPlan plan_preparation(const TableInfo& t, const PreparationOptions& options,
                                 const std::vector<bool>& far_below_range) {
  const ChannelNames& names = t.channels;
  const std::size_t n = names.names.size();
  const auto flagged = [&](std::size_t c) { return c < far_below_range.size() && far_below_range[c]; };
  PreparationPlan plan;

  // Channels.
  std::vector<bool> in(n, false);
  if (options.columns) {
    check_columns(t, *options.columns, "the channel choice");
    for (const std::size_t c : *options.columns) in[c] = true;
  } else {
    for (std::size_t c = 0; c < n; ++c) {
      const std::string why = t.fcs ? default_reason(t, c) : "";
      in[c] = why.empty();
      if (!why.empty()) plan.left_out.emplace_back(c, why);
    }
  }
  check_columns(t, options.excluded, "--exclude-channels");
  for (const std::size_t c : options.excluded) {
    if (in[c]) plan.left_out.emplace_back(c, "--exclude-channels");
    in[c] = false;
  }
  std::sort(plan.left_out.begin(), plan.left_out.end());
  for (std::size_t c = 0; c < n; ++c) {
    if (in[c]) plan.columns.push_back(c);
  }
  if (plan.columns.empty()) throw std::invalid_argument("the channel selection is empty; available channels: " + available(names));
  for (const std::size_t c : plan.columns) plan.preparation.channels.push_back(names.names[c]);

  // Compensation.
  using Comp = PreparationOptions::Compensation;
  if (options.compensation == Comp::given) {
    if (!options.spillover) throw std::invalid_argument("--compensation: no matrix given");
    plan.preparation.spillover = options.spillover;
    plan.preparation.spillover_source = options.spillover_source;
  } else if (options.compensation == Comp::automatic && t.fcs) {
    for (const char* key : {"$SPILLOVER", "$SPILL", "SPILL", "SPILLOVER"}) {
      const auto value = keyword(t, key);
      if (!value || trim(*value).empty()) continue;
      try {
        plan.preparation.spillover = parse_spillover(*value);
      } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(std::string(e.what()) + " (keyword " + key +
                                    "; --compensation none runs without it)");
      }
      plan.preparation.spillover_source = key;
      break;
    }
    if (plan.preparation.spillover) {
      // Data another tool prepared is not compensated twice.
      std::vector<std::string> compensated, scaled;
      for (const auto& ch : plan.preparation.spillover->channels) {
        const ChannelMatch m = match_channel(names, ch);
        const bool comp_named = starts_with(lower(ch), "comp-") ||
                                !match_channel(names, "Comp-" + ch).channels.empty();
        if (comp_named) compensated.push_back(ch);
        if (m.channels.size() == 1 && flagged(m.channels[0])) scaled.push_back(ch);
      }
      if (!compensated.empty()) {
        plan.warnings.push_back("Not compensating again: channels " + name_list(compensated) +
                                " are named as already compensated (Comp-)");
        plan.preparation.spillover.reset();
      } else if (!scaled.empty()) {
        plan.warnings.push_back("Not compensating: channels " + name_list(scaled) +
                                " already sit on a transformed scale (all values far below $PnR)");
        plan.preparation.spillover.reset();
      }
      if (!plan.preparation.spillover) plan.preparation.spillover_source.clear();
    }
  }
  if (plan.preparation.spillover) {
    // Refuses a matrix naming a channel the data lacks, singular or
    // ill-conditioned, before anything is read further.
    try {
      (void)Compensation(*plan.preparation.spillover, names.names);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(std::string(e.what()) + " (from " + plan.preparation.spillover_source +
                                  (options.compensation == Comp::given ? ")" : "; --compensation none runs without it)"));
    }
  }

  // Scales.
  ChannelScale base;
  const bool defaults = !options.transform && !options.arcsinh;
  if (options.transform) {
    base.kind = *options.transform;
    if (options.arcsinh) base.cofactor = *options.arcsinh;
  } else if (options.arcsinh) {
    base.kind = ScaleKind::arcsinh;
    base.cofactor = *options.arcsinh;
  } else if (t.fcs) {
    base.kind = is_mass_cytometry(t, plan.columns) ? ScaleKind::arcsinh : ScaleKind::logicle;
  }
  if (base.kind == ScaleKind::arcsinh && !(base.cofactor > 0 && std::isfinite(base.cofactor))) {
    throw std::invalid_argument("the arcsinh cofactor must be a finite number above 0, got " + format_double(base.cofactor));
  }
  std::vector<std::string> already_scaled;
  for (const std::size_t c : plan.columns) {
    ChannelScale s = base;
    if (defaults && t.fcs && flagged(c)) {
      s.kind = ScaleKind::linear;
      already_scaled.push_back(names.names[c]);
    }
    plan.preparation.scales.push_back(s);
  }
  if (!already_scaled.empty()) {
    plan.warnings.push_back("Not rescaling: channels " + name_list(already_scaled) +
                            " already sit on a transformed scale (all values far below $PnR)");
  }
  const auto embedded_index = [&](std::string_view entry, const char* option) {
    const std::size_t c = resolve_entry(names, entry, option);
    const auto at = std::find(plan.columns.begin(), plan.columns.end(), c);
    if (at == plan.columns.end()) {
      throw std::invalid_argument(std::string(option) + " entry \"" + std::string(entry) + "\" is channel " +
                                  label(names, c) + ", which is not embedded");
    }
    return static_cast<std::size_t>(at - plan.columns.begin());
  };
  for (const auto& [entry, cofactor] : options.cofactors) {
    ChannelScale& s = plan.preparation.scales[embedded_index(entry, "--cofactors")];
    s.kind = ScaleKind::arcsinh;
    s.cofactor = cofactor;
  }
  std::vector<std::pair<std::size_t, LogicleOverride>> overrides;
  for (const auto& [entry, o] : options.logicle) {
    if (entry.empty()) {
      for (std::size_t k = 0; k < plan.columns.size(); ++k) {
        if (plan.preparation.scales[k].kind == ScaleKind::logicle) overrides.emplace_back(k, o);
      }
    } else {
      const std::size_t k = embedded_index(entry, "--logicle");
      plan.preparation.scales[k].kind = ScaleKind::logicle;
      overrides.emplace_back(k, o);
    }
  }
  for (std::size_t k = 0; k < plan.columns.size(); ++k) {
    ChannelScale& s = plan.preparation.scales[k];
    if (s.kind != ScaleKind::logicle) continue;
    const std::size_t c = plan.columns[k];
    const double range = c < t.ranges.size() ? t.ranges[c] : 0.0;
    s.logicle = LogicleParams{range > 0 ? range : 0.0, 0.0, 4.5, 0.0};
    s.W_estimated = true;
    for (const auto& [at, o] : overrides) {
      if (at != k) continue;
      if (o.T) s.logicle.T = *o.T;
      if (o.M) s.logicle.M = *o.M;
      if (o.A) s.logicle.A = *o.A;
      if (o.W) {
        s.logicle.W = *o.W;
        s.W_estimated = false;
      }
    }
    if (s.logicle.T > 0 && !s.W_estimated) check_logicle_params(s.logicle, "--logicle for " + names.names[c]);
    plan.estimate_W = plan.estimate_W || s.W_estimated || !(s.logicle.T > 0);
  }
  return plan;
}

PreparationPlan plan_from_record(const Preparation& record, const TableInfo& t, const PreparationOptions& options,
                                 const std::vector<std::size_t>* columns) {
  const ChannelNames& names = t.channels;
  std::vector<std::string> differences;
  // Options given with a stored preparation may only repeat it.
  const auto differ = [&](std::string what) { differences.push_back(std::move(what)); };
  PreparationPlan plan;
  plan.preparation = record;
  if (columns != nullptr) {
    if (columns->size() != record.channels.size()) {
      throw std::invalid_argument("the table gives " + std::to_string(columns->size()) +
                                  " channels, but the map was fitted on " + std::to_string(record.channels.size()));
    }
    check_columns(t, *columns, "the channel choice");
    plan.columns = *columns;
  }
  for (const auto& ch : record.channels) {
    if (columns != nullptr) break;
    const ChannelMatch m = match_channel(names, ch);
    std::vector<std::size_t> exact;
    for (const std::size_t c : m.channels) exact.push_back(c);
    if (exact.size() != 1 || (m.rule != "name" && m.rule != "name in any case")) {
      throw std::invalid_argument("the map was fitted on channel \"" + ch + "\", which " +
                                  (exact.empty() ? "this table lacks" : "this table names ambiguously") +
                                  "; available channels: " + available(names));
    }
    plan.columns.push_back(exact[0]);
  }
  if (options.columns && *options.columns != plan.columns) {
    std::vector<std::string> given;
    for (const std::size_t c : *options.columns) given.push_back(c < names.names.size() ? names.names[c] : "?");
    differ("--channels gives " + name_list(given) + " but the map was fitted on " + name_list(record.channels));
  }
  for (const std::size_t c : options.excluded) {
    if (std::find(plan.columns.begin(), plan.columns.end(), c) != plan.columns.end()) {
      differ("--exclude-channels leaves out " + names.names[c] + ", which the map was fitted on");
    }
  }
  using Comp = PreparationOptions::Compensation;
  if (options.compensation == Comp::none && record.spillover) {
    differ("--compensation none, but the map was fitted on data compensated with " + record.spillover_source);
  }
  if (options.compensation == Comp::given) {
    if (!record.spillover) {
      differ("--compensation " + options.spillover_source + ", but the map was fitted on uncompensated data");
    } else if (!options.spillover || options.spillover->channels != record.spillover->channels ||
               options.spillover->values != record.spillover->values) {
      differ("--compensation " + options.spillover_source + " differs from the matrix the map was fitted with (" +
             record.spillover_source + ")");
    }
  }
  for (std::size_t k = 0; k < record.scales.size(); ++k) {
    const ChannelScale& s = record.scales[k];
    if (options.transform && *options.transform != s.kind) {
      differ(std::string("--transform ") + scale_name(*options.transform) + ", but channel " + record.channels[k] +
             " was fitted on the " + scale_name(s.kind) + " scale");
    }
    if (options.arcsinh && (s.kind != ScaleKind::arcsinh || s.cofactor != *options.arcsinh)) {
      differ("--arcsinh " + format_double(*options.arcsinh) + ", but channel " + record.channels[k] +
             " was fitted on the " + scale_name(s.kind) + " scale" +
             (s.kind == ScaleKind::arcsinh ? " with cofactor " + format_double(s.cofactor) : std::string()));
    }
  }
  for (const auto& [entry, cofactor] : options.cofactors) {
    const std::size_t c = resolve_entry(names, entry, "--cofactors");
    const auto at = std::find(plan.columns.begin(), plan.columns.end(), c);
    const std::size_t k = static_cast<std::size_t>(at - plan.columns.begin());
    if (at == plan.columns.end() || record.scales[k].kind != ScaleKind::arcsinh || record.scales[k].cofactor != cofactor) {
      differ("--cofactors " + entry + "=" + format_double(cofactor) + " differs from the map's scale of " +
             names.names[c]);
    }
  }
  for (const auto& [entry, o] : options.logicle) {
    for (std::size_t k = 0; k < record.scales.size(); ++k) {
      if (!entry.empty() && plan.columns[k] != resolve_entry(names, entry, "--logicle")) continue;
      const ChannelScale& s = record.scales[k];
      const LogicleParams& p = s.logicle;
      const bool same = s.kind == ScaleKind::logicle && (!o.T || *o.T == p.T) && (!o.W || *o.W == p.W) &&
                        (!o.M || *o.M == p.M) && (!o.A || *o.A == p.A);
      if (!same && (s.kind == ScaleKind::logicle || !entry.empty())) {
        differ("--logicle " + (entry.empty() ? std::string() : entry + ":") + "... differs from the map's scale of " +
               record.channels[k] + " (" + scale_name(s.kind) +
               (s.kind == ScaleKind::logicle ? " T=" + format_double(p.T) + " W=" + format_double(p.W) +
                                                   " M=" + format_double(p.M) + " A=" + format_double(p.A)
                                             : std::string()) +
               ")");
      }
    }
  }
  if (!differences.empty()) {
    std::string text;
    for (const auto& d : differences) text += (text.empty() ? "" : "; ") + d;
    throw std::invalid_argument("options contradict the preparation stored with the map: " + text);
  }
  if (record.spillover) (void)Compensation(*record.spillover, names.names);
  return plan;
}

std::vector<std::string> describe(const PreparationPlan& plan, const ChannelNames& names) {
  std::vector<std::string> lines;
  std::string used;
  for (const std::size_t c : plan.columns) used += (used.empty() ? "" : ", ") + label(names, c);
  lines.push_back("Channels used: " + used);
  if (!plan.left_out.empty()) {
    std::string out;
    for (const auto& [c, why] : plan.left_out) out += (out.empty() ? "" : ", ") + label(names, c) + " (" + why + ")";
    lines.push_back("Channels left out: " + out);
  }
  for (const auto& w : plan.warnings) lines.push_back(w);
  const auto& p = plan.preparation;
  if (p.spillover) {
    lines.push_back("Compensation: " + p.spillover_source + ", " + std::to_string(p.spillover->channels.size()) +
                    " channels (" + name_list(p.spillover->channels) + ")");
  } else {
    lines.push_back("Compensation: none");
  }
  return lines;
}

std::vector<std::string> describe_scales(const PreparationPlan& plan, const ChannelNames& names) {
  std::vector<std::string> lines;
  const auto& p = plan.preparation;
  for (std::size_t k = 0; k < p.scales.size() && k < plan.columns.size(); ++k) {
    const ChannelScale& s = p.scales[k];
    std::string text = "Scale of " + label(names, plan.columns[k]) + ": " + scale_name(s.kind);
    if (s.kind == ScaleKind::arcsinh) text += " cofactor " + format_double(s.cofactor);
    if (s.kind == ScaleKind::logicle) {
      text += " T=" + format_double(s.logicle.T) + " W=" + format_double(s.logicle.W) + (s.W_estimated ? " (estimated)" : "") +
              " M=" + format_double(s.logicle.M) + " A=" + format_double(s.logicle.A);
    }
    lines.push_back(text);
  }
  return lines;
}

}  // namespace tessel::cytometry
