#include "option_guide.hpp"

#include <array>

namespace tessel_script {

std::string_view group_title(OptionGroup group) {
  switch (group) {
    case OptionGroup::input: return "Input";
    case OptionGroup::channels: return "Channels and scales";
    case OptionGroup::embedding: return "Embedding";
    case OptionGroup::models: return "Models";
    case OptionGroup::output: return "Output";
    case OptionGroup::pictures: return "Pictures";
    case OptionGroup::run: return "Run";
  }
  return "";
}

const std::vector<OptionEntry>& option_guide() {
  using G = OptionGroup;
  // One entry per option, kept in printing order within its group. An option
  // added to the parser gets its entry here, in its group, with a default that
  // says what happens when the option is absent (option_guide_test fails until
  // it has one).
  static const std::vector<OptionEntry> entries = {
      // Input
      {G::input, 'i', "input", "PATH", "none (required)",
       "The event table: a CSV table, or an FCS file (recognised by its first bytes, whatever its name)."},
      {G::input, 's', "", "ANY", "the cytometry layout",
       "Sequencing layout, as --isOmnyra; the value is ignored."},
      {G::input, '\0', "isOmnyra", "", "the cytometry layout (identifier last, not written back)",
       "Sequencing layout: the identifier is the first column and is written back as CellId."},
      {G::input, '\0', "sample", "N", "off (the table is embedded)",
       "Write a seeded subsample of N events (raw values of the chosen channels) as a CSV table, embed nothing."},
      {G::input, '\0', "gate", "FILE.xml[:ID]", "off (every event)",
       "Keep only the events inside this Gating-ML 2.0 gate (and its parents) before anything else; ID when the file has several."},
      {G::input, '\0', "gates", "FILE.xml", "off",
       "Count every gate of this Gating-ML file and add a gate:<id> membership column (1 or 0) per gate to the layout written."},
      {G::input, '\0', "gate-table", "PATH", "off",
       "With --gates: one row per gate, gate,parent,events,share_of_parent,share_of_file, over every event read."},

      // Channels and scales
      {G::channels, '\0', "channels", "LIST",
       "FCS: the measurement channels (no scatter, time, bookkeeping or layout channels); CSV: every column but the identifier",
       "Comma-separated channel names, markers or numbers (from 1) to embed; names match in any case when unambiguous."},
      {G::channels, '\0', "exclude-channels", "LIST", "none",
       "Channels to leave out, named as for --channels."},
      {G::channels, '\0', "arcsinh", "COFACTOR", "off (values as read)",
       "Each embedded value x becomes asinh(x / COFACTOR): 5 for mass cytometry, about 150 for fluorescence."},
      {G::channels, '\0', "compensation", "auto|none|FILE.csv", "auto (FCS: the file's spillover matrix; CSV: none)",
       "Compensate the channels a spillover matrix names: the file's own, none, or a matrix exported as CSV."},
      {G::channels, '\0', "transform", "logicle|arcsinh|linear", "FCS: logicle (fluorescence), arcsinh 5 (mass); CSV: linear",
       "One scale for every embedded channel."},
      {G::channels, '\0', "cofactors", "CH=V,...", "off", "Arcsinh with its own cofactor for the channels named."},
      {G::channels, '\0', "logicle", "[CH:]T=..,W=..,M=..,A=..;...", "T from $PnR, M 4.5, A 0, W from the data",
       "Logicle parameters per channel (a group without CH: applies to every logicle channel)."},

      // Embedding
      {G::embedding, 'n', "n_neighbors", "N", "10", "Nearest neighbours of each point that become neighbour pairs."},
      {G::embedding, 'm', "MN_ratio", "R", "0.5", "Mid-near pairs per neighbour pair."},
      {G::embedding, '\0', "FP_ratio", "R", "2.0", "Further pairs per neighbour pair."},
      {G::embedding, 'c', "n_dims", "N", "2", "Columns of the layout (with --model, the map's)."},
      {G::embedding, '\0', "seed", "N", "unseeded (each run differs)",
       "Random state: a seeded run repeats exactly, on any number of threads."},

      // Models
      {G::models, '\0', "save-model", "PATH", "off", "Write the fitted map, so that other tables can be placed on it."},
      {G::models, '\0', "model", "PATH", "off (a new map is fitted)",
       "Fit nothing: place the table's rows on this saved map."},

      // Output
      {G::output, 'o', "output", "PATH", "none (required)",
       "The embedding table (CSV); a name ending in .fcs writes the input's channels plus the layout as FCS 3.1."},
      {G::output, 'r', "runID", "TEXT", "empty", "Suffix of the layout column names: Tessel_1_TEXT, Tessel_2_TEXT, ..."},
      {G::output, '\0', "table", "PATH", "off", "Also write the CSV embedding table beside an FCS output."},
      {G::output, '\0', "html", "PATH", "off",
       "Write the map as one self-contained HTML page: pan, zoom, colour by any channel, draw gates, export Gating-ML."},

      // Pictures
      {G::pictures, '\0', "plot", "PATH", "off", "Draw the layout as a PNG picture."},
      {G::pictures, '\0', "plot-color", "CHANNEL", "shaded by the density of events",
       "Colour the picture by this channel (any channel, embedded or not) between its 1st and 99th percentile."},
      {G::pictures, '\0', "plot-frame", "XMIN,XMAX,YMIN,YMAX|map", "the layout's own extent",
       "Draw the picture on this frame in layout units; map: the map's extent rounded out to the axis ticks."},
      {G::pictures, '\0', "plot-title", "TEXT", "the input's file name and its event count", "The picture's title."},

      // Run
      {G::run, '\0', "threads", "N", "the CPUs this process may use",
       "Threads of the parallel loops; results do not depend on it."},
      {G::run, '\0', "progress", "", "a bar on a terminal, otherwise nothing",
       "Print machine-readable progress lines on standard error: progress PHASE FRACTION."},
      {G::run, 'v', "", "", "", "Verbose: accepted for the host applications; the report is always printed."},
      {G::run, 'h', "help", "", "", "Print the short usage text and stop."},
      {G::run, '\0', "help-all", "", "", "Print this list of every option and stop."},
      {G::run, '\0', "version", "", "", "Print the version and stop."},
  };
  return entries;
}

std::string_view refused_short_options() { return "fdtTSgkb"; }

namespace {

constexpr std::array<OptionGroup, 7> groups_in_order = {
    OptionGroup::input,  OptionGroup::channels, OptionGroup::embedding, OptionGroup::models,
    OptionGroup::output, OptionGroup::pictures, OptionGroup::run,
};

// "-n N, --n_neighbors=N", "--progress", "-s ANY".
std::string synopsis(const OptionEntry& e) {
  std::string text;
  if (e.short_name != '\0') {
    text += '-';
    text += e.short_name;
    if (!e.value.empty()) text.append(" ").append(e.value);
  }
  if (!e.long_name.empty()) {
    if (!text.empty()) text += ", ";
    text.append("--").append(e.long_name);
    if (!e.value.empty()) text.append("=").append(e.value);
  }
  return text;
}

std::string refused_list() {
  std::string text;
  for (char c : refused_short_options()) {
    if (!text.empty()) text += ' ';
    text += '-';
    text += c;
  }
  return text;
}

const char* const help_intro =
    "Usage: Tessel_Script -i INPUT -o OUTPUT [options]\n"
    "Embeds an event table (CSV or FCS) into a 2-D layout.\n"
    "Long options may be abbreviated to any prefix that names only one of them.\n";

// roff text: a backslash doubled, a minus written as \-, and a line that
// would start with a control character guarded by \&.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

}  // namespace

std::string help_all_text() {
  std::string text = help_intro;
  for (OptionGroup group : groups_in_order) {
    text.append("\n").append(group_title(group)).append(":\n");
    for (const OptionEntry& e : option_guide()) {
      if (e.group != group) continue;
      text.append("  ").append(synopsis(e)).append("\n");
      text.append("      ").append(e.summary);
      if (!e.default_text.empty()) text.append(" Default: ").append(e.default_text).append(".");
      text.append("\n");
    }
  }
  text += "\nRefused: " + refused_list() + " (options of the host applications).\n";
  text += "\nExit status: 0 success, 1 the run failed, 2 the command line is wrong or misses a path.\n";
  return text;
}

std::string man_page_text(std::string_view version) {
  std::string text;
  text += ".TH TESSEL_SCRIPT 1 \"\" \"Tessel " + roff(version) + "\" \"User Commands\"\n";
  text += ".SH NAME\nTessel_Script \\- embed an event table into a 2\\-D layout\n";
  text += ".SH SYNOPSIS\n.B Tessel_Script\n\\-i INPUT \\-o OUTPUT [options]\n";
  text += ".SH DESCRIPTION\n" + roff("Embeds an event table (CSV or FCS) into a 2-D layout.") + "\n";
  text += ".PP\n" + roff("Long options may be abbreviated to any prefix that names only one of them.") + "\n";
  text += ".SH OPTIONS\n";
  for (OptionGroup group : groups_in_order) {
    text += ".SS " + roff(group_title(group)) + "\n";
    for (const OptionEntry& e : option_guide()) {
      if (e.group != group) continue;
      text += ".TP\n.B " + roff(synopsis(e)) + "\n" + roff(e.summary);
      if (!e.default_text.empty()) text += " Default: " + roff(e.default_text) + ".";
      text += "\n";
    }
  }
  text += ".SS Refused\n" + roff(refused_list() + " (options of the host applications).") + "\n";
  text += ".SH EXIT STATUS\n" +
          roff("0 success, 1 the run failed, 2 the command line is wrong or misses a path.") + "\n";
  return text;
}

}  // namespace tessel_script
