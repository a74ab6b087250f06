// Command line of Tessel_Script: the run settings, GNU-style option parsing and
// the number texts accepted as option values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessel_script {

// Which host application's table layout the event table follows.
enum class Layout {
  cytometry,   // identifier in the last column, not written back
  sequencing,  // identifier in the first column, written back as "CellId"
};

// Everything one run needs, with the defaults used when an option is absent.
struct Settings {
  std::string input_path;
  std::string outfiles_path;
  std::string runID;
  int n_neighbor = 10;
  int n_dim = 2;
  double mn_ratio = 0.5;
  double fp_ratio = 2.0;
  Layout layout = Layout::cytometry;
  std::optional<std::int64_t> seed;   // --seed: estimator random state
  std::optional<int> threads;         // --threads: threads of the parallel loops
  std::string plot_path;              // --plot: a PNG picture of the layout
  std::string plot_color;             // --plot-color: channel that colours the picture
  // --plot-frame: the part of the layout the picture shows, in layout units,
  // the same for every picture given it; "map" takes the map's own (the
  // fitted layout's, or with --model the saved map's), so that every file
  // placed on one map is drawn on the same axes.
  std::optional<std::array<double, 4>> plot_frame;  // x_min, x_max, y_min, y_max
  bool plot_frame_map = false;
  std::optional<std::string> plot_title;  // --plot-title: the title's name part (default: the input file's name)

  // Channels, scaling, FCS output, saved maps and subsamples.
  std::optional<std::string> channels;          // --channels: names, markers or numbers to embed
  std::optional<std::string> exclude_channels;  // --exclude-channels: the same, left out
  std::optional<double> arcsinh;                // --arcsinh: cofactor of asinh(x / cofactor)
  std::string save_model_path;                  // --save-model: write the fitted map
  std::string model_path;                       // --model: place the rows on this saved map
  std::optional<std::int64_t> sample;           // --sample: write a subsample of this many events
  std::string table_path;                       // --table: the CSV embedding table beside an FCS -o
  std::string html_path;                        // --html: the interactive page of the layout

  // Gates (Gating-ML 2.0 files).
  std::string gate;                   // --gate: FILE.xml or FILE.xml:ID, the events kept
  std::string gates_path;             // --gates: the gates counted, and written as membership columns
  std::string gate_table_path;        // --gate-table: the counts of every gate of --gates

  // Cytometry preparation (see preparation_step.hpp); unset: the defaults for the input.
  std::optional<std::string> compensation;  // --compensation auto|none|FILE.csv
  std::optional<std::string> transform;     // --transform logicle|arcsinh|linear
  std::optional<std::string> cofactors;     // --cofactors CH=V,...
  std::optional<std::string> logicle;       // --logicle [CH:]T=..,W=..,M=..,A=..;...

  // Progress on standard error.
  bool progress_lines = false;        // --progress: machine-readable lines instead of a bar
};

// A command line the tool cannot run; the message names the option or value.
class command_line_error : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// An option of the host applications that this tool refuses (-f -d -t -T -S
// -g -k -b). Its message is the whole line the user sees: "-k option is not
// supported".
class unsupported_option_error : public command_line_error {
 public:
  using command_line_error::command_line_error;
};

enum class Action {
  run,    // settings are complete; check the paths and run the job
  usage,    // print the usage text and stop with status 0
  help_all,  // print every option (help_all_text) and stop with status 0
  version,  // print the version and stop with status 0
};

struct CommandLine {
  Action action = Action::run;
  Settings settings;
};

// True when `path` ends in ".fcs" in any case: -o then writes an FCS file.
bool is_fcs_path(std::string_view path);

// Parses the whole command line (argv[0] is the program name) with getopt_long,
// then acts on the options in the order given. Throws command_line_error for an
// unknown, ambiguous or refused option (unsupported_option_error), a missing
// value, a bad number text, or options that cannot run together (--model
// with --save-model; --sample with an embedding option or an FCS -o; --table
// without an FCS -o; --gate-table without --gates).
// Safe to call more than once per process. With POSIXLY_CORRECT set to a
// non-empty value, options end at the first other argument; unset or empty,
// options and other arguments may be interleaved.
CommandLine parse_command_line(int argc, const char* const argv[]);

// The usage text, every line ending in '\n'.
const std::string& usage_text();

// Every long option the parser takes (names without the dashes) and every
// short option letter, the refused ones included: what the option guide must
// describe.
std::vector<std::string> accepted_long_options();
std::string accepted_short_options();

// Whole number: optional blanks, optional sign, digits with single underscores
// between digits, optional blanks. Returns nullopt when the text is not one or
// does not fit in 64 bits.
std::optional<std::int64_t> parse_whole_number(std::string_view text);

// Real: the same, plus an optional fraction (a leading or trailing point is
// allowed) and exponent, or nan / inf / infinity in any case after the sign.
std::optional<double> parse_real(std::string_view text);

}  // namespace tessel_script
