#include "options.hpp"

#include "preparation_step.hpp"

#include <getopt.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <tessel/number_text.hpp>

namespace tessel_script {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Copies a run of digits starting at s[i] into `out`, allowing one underscore
// between two digits. Returns false when no digit stands at s[i] or an
// underscore is not between two digits; on success i points past the run.
bool take_digits(std::string_view s, std::size_t& i, std::string& out) {
  if (i >= s.size() || !is_digit(s[i])) return false;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out.push_back(s[i++]);
    } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  std::string_view s = trim_blanks(text);
  std::string digits;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') digits.push_back('-');
    ++i;
  }
  if (!take_digits(s, i, digits) || i != s.size()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_real(std::string_view text) {
  std::string_view s = trim_blanks(text);
  std::string clean;
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  std::string_view word = s.substr(i);
  if (equals_ignoring_case(word, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (equals_ignoring_case(word, "inf") || equals_ignoring_case(word, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (negative) clean.push_back('-');
  bool integer_part = take_digits(s, i, clean);
  bool fraction_part = false;
  if (i < s.size() && s[i] == '.') {
    clean.push_back('.');
    ++i;
    fraction_part = take_digits(s, i, clean);
  }
  if (!integer_part && !fraction_part) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean.push_back('e');
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
    if (!take_digits(s, i, clean)) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // strtod rather than from_chars: an exponent beyond the double range reads as
  // an infinity or zero, as a user typing 1e400 would expect.
  errno = 0;
  return std::strtod(clean.c_str(), nullptr);
}

const std::string& usage_text() {
  static const std::string text =
      "\n"
      "       Tessel commandline tool\n"
      "       -------------------------\n"
      "\n"
      "       The options are as follows:\n"
      "\n"
      "       -i [inputfile]\n"
      "       --input=[inputfile]\n"
      "              CSV file\n"
      "\n"
      "       -o [outputfile]\n"
      "       --output=[outputfile]\n"
      "              The name of the file to which the output will be written\n"
      "\n"
      "       -v\n"
      "              Verbose. Print  to the stdoutput extra details of what is happening\n"
      "\n"
      "    \n";
  return text;
}

namespace {

// Values of the long options that have no short form.
enum LongOnly : int {
  opt_fp_ratio = 1000,
  opt_is_omnyra,
  opt_seed,
  opt_threads,
  opt_version,
  opt_plot,
  opt_plot_color,
  opt_plot_frame,
  opt_plot_title,
  opt_channels,
  opt_exclude_channels,
  opt_arcsinh,
  opt_compensation,
  opt_transform,
  opt_cofactors,
  opt_logicle,
  opt_save_model,
  opt_model,
  opt_sample,
  opt_table,
  opt_html,
  // Gates.
  opt_gate,
  opt_gates,
  opt_gate_table,
  // Progress on standard error.
  opt_progress,
};

const option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    // The same code as --help, so that "--he" still abbreviates --help alone
    // (getopt_long calls a prefix ambiguous only between options that differ);
    // the two are told apart by name.
    {"help-all", no_argument, nullptr, 'h'},
    {"isOmnyra", no_argument, nullptr, opt_is_omnyra},
    {"input", required_argument, nullptr, 'i'},
    {"output", required_argument, nullptr, 'o'},
    {"n_neighbors", required_argument, nullptr, 'n'},
    {"MN_ratio", required_argument, nullptr, 'm'},
    {"FP_ratio", required_argument, nullptr, opt_fp_ratio},
    {"runID", required_argument, nullptr, 'r'},
    {"n_dims", required_argument, nullptr, 'c'},
    {"seed", required_argument, nullptr, opt_seed},
    {"threads", required_argument, nullptr, opt_threads},
    {"version", no_argument, nullptr, opt_version},
    {"plot", required_argument, nullptr, opt_plot},
    {"plot-color", required_argument, nullptr, opt_plot_color},
    {"plot-frame", required_argument, nullptr, opt_plot_frame},
    {"plot-title", required_argument, nullptr, opt_plot_title},
    {"channels", required_argument, nullptr, opt_channels},
    {"exclude-channels", required_argument, nullptr, opt_exclude_channels},
    {"arcsinh", required_argument, nullptr, opt_arcsinh},
    {"compensation", required_argument, nullptr, opt_compensation},
    {"transform", required_argument, nullptr, opt_transform},
    {"cofactors", required_argument, nullptr, opt_cofactors},
    {"logicle", required_argument, nullptr, opt_logicle},
    {"save-model", required_argument, nullptr, opt_save_model},
    {"model", required_argument, nullptr, opt_model},
    {"sample", required_argument, nullptr, opt_sample},
    {"table", required_argument, nullptr, opt_table},
    {"html", required_argument, nullptr, opt_html},
    // Gates.
    {"gate", required_argument, nullptr, opt_gate},
    {"gates", required_argument, nullptr, opt_gates},
    {"gate-table", required_argument, nullptr, opt_gate_table},
    // Progress on standard error.
    {"progress", no_argument, nullptr, opt_progress},
    {nullptr, 0, nullptr, 0},
};

// Leading '-' hands every other argument back in place (as code 1), so the
// order rule is ours alone: getopt_long would switch to strict POSIX order for
// a POSIXLY_CORRECT of any value, even an empty one. The ':' after it makes
// getopt report a missing value as ':' and print nothing; the messages below
// name the option instead.
constexpr const char* short_options = "-:hvi:o:f:d:t:s:T:S:g:c:k:r:b:n:m:";

// Options end at the first other argument only when POSIXLY_CORRECT is set and
// not empty.
bool strict_posix_order() {
  const char* value = std::getenv("POSIXLY_CORRECT");
  return value != nullptr && *value != '\0';
}

std::string long_name_of(int val) {
  for (const option* o = long_options; o->name != nullptr; ++o) {
    if (o->val == val) return std::string("--") + o->name;
  }
  return {};
}

// The name part of a long-option argument ("--inp=a.csv" -> "--inp").
std::string long_text(const char* arg) {
  std::string text(arg);
  return text.substr(0, text.find('='));
}

std::string describe_unknown_long(const char* arg) {
  std::string text = long_text(arg);
  std::string_view prefix = std::string_view(text).substr(2);
  std::vector<std::string> matches;
  for (const option* o = long_options; o->name != nullptr; ++o) {
    if (std::string_view(o->name).starts_with(prefix)) matches.push_back(std::string("--") + o->name);
  }
  if (matches.size() > 1) {
    std::string message = "option '" + text + "' is ambiguous; it could be";
    for (std::size_t k = 0; k < matches.size(); ++k) message += (k ? ", " : " ") + matches[k];
    return message;
  }
  return "unrecognized option '" + text + "'";
}

struct Given {
  int code;
  std::string name;  // as the user wrote it, for messages
  std::string value;
};

int to_int(const Given& g, const char* kind) {
  auto v = parse_whole_number(g.value);
  if (!v) {
    throw command_line_error("invalid value '" + g.value + "' for option " + g.name + ": expected " + kind);
  }
  if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    throw command_line_error("value '" + g.value + "' for option " + g.name + " is out of range");
  }
  return static_cast<int>(*v);
}

double to_real(const Given& g) {
  auto v = parse_real(g.value);
  if (!v) {
    throw command_line_error("invalid value '" + g.value + "' for option " + g.name + ": expected a real number");
  }
  return *v;
}

// Options that ask for two different runs at once are refused before any file
// is touched, rather than one of them being silently ignored.
void check_combinations(const Settings& s) {
  if (!s.model_path.empty() && !s.save_model_path.empty()) {
    throw command_line_error("--model places rows on a saved map and fits none; it cannot be used with --save-model");
  }
  if (s.sample) {
    const char* embedding_option = !s.model_path.empty()        ? "--model"
                                   : !s.save_model_path.empty() ? "--save-model"
                                   : !s.plot_path.empty()       ? "--plot"
                                   : !s.html_path.empty()       ? "--html"
                                   : !s.table_path.empty()      ? "--table"
                                   : s.arcsinh                  ? "--arcsinh"
                                   : s.transform                ? "--transform"
                                   : s.cofactors                ? "--cofactors"
                                   : s.logicle                  ? "--logicle"
                                                                : nullptr;
    if (embedding_option != nullptr) {
      throw command_line_error(std::string("--sample writes a subsample and embeds nothing; it cannot be used with ") +
                               embedding_option);
    }
    if (is_fcs_path(s.outfiles_path)) {
      throw command_line_error("--sample writes a CSV event table; the output '" + s.outfiles_path +
                               "' must not end in .fcs");
    }
  }
  if (!s.html_path.empty() && s.model_path.empty() && s.n_dim < 2) {
    throw command_line_error("--html shows the first two layout columns; the layout must have at least 2, not " +
                             std::to_string(s.n_dim));
  }
  if (!s.gate_table_path.empty() && s.gates_path.empty()) {
    throw command_line_error("--gate-table writes the counts of the gates of --gates FILE.xml; give --gates");
  }
  if ((s.plot_frame || s.plot_frame_map || s.plot_title) && s.plot_path.empty()) {
    throw command_line_error(std::string(s.plot_title ? "--plot-title" : "--plot-frame") +
                             " describes the picture; it needs --plot");
  }
  if (!s.table_path.empty() && !is_fcs_path(s.outfiles_path)) {
    throw command_line_error("--table writes the CSV embedding table beside an FCS output; -o must end in .fcs");
  }
}

}  // namespace

std::vector<std::string> accepted_long_options() {
  std::vector<std::string> names;
  for (const option* o = long_options; o->name != nullptr; ++o) names.emplace_back(o->name);
  return names;
}

std::string accepted_short_options() {
  std::string letters;
  for (const char* c = short_options; *c != '\0'; ++c) {
    if (*c != '-' && *c != ':') letters += *c;
  }
  return letters;
}

bool is_fcs_path(std::string_view path) {
  return path.size() >= 4 && equals_ignoring_case(path.substr(path.size() - 4), ".fcs");
}

CommandLine parse_command_line(int argc, const char* const argv[]) {
  // getopt permutes its argument vector; work on a copy so the caller's stays intact.
  std::vector<std::string> storage(argv, argv + argc);
  std::vector<char*> args;
  for (auto& s : storage) args.push_back(s.data());
  args.push_back(nullptr);

  const bool strict_order = strict_posix_order();
  std::vector<Given> given;
  bool other_arguments = false;
  optind = 0;  // full re-initialisation, so a second parse in one process starts afresh
  opterr = 0;
  for (;;) {
    int index = -1;
    int code = getopt_long(argc, args.data(), short_options, long_options, &index);
    if (code == -1) {
      other_arguments = other_arguments || optind < argc;  // what follows "--"
      break;
    }
    if (code == 1) {
      // Any other argument is ignored; in strict order it also ends the options.
      other_arguments = true;
      if (strict_order) break;
      continue;
    }
    const char* last = args[optind - 1];
    bool was_long = last != nullptr && std::string_view(last).starts_with("--");
    if (code == ':') {
      std::string name = was_long ? long_text(last) : std::string("-") + static_cast<char>(optopt);
      throw command_line_error("option '" + name + "' requires a value");
    }
    if (code == '?') {
      if (optopt == 0) throw command_line_error(describe_unknown_long(last));
      if (was_long && !long_name_of(optopt).empty()) {
        throw command_line_error("option '" + long_text(last) + "' takes no value");
      }
      throw command_line_error("unrecognized option '-" + std::string(1, static_cast<char>(optopt)) + "'");
    }
    std::string name = index >= 0 ? std::string("--") + long_options[index].name
                                  : std::string("-") + static_cast<char>(code);
    given.push_back({code, name, optarg != nullptr ? optarg : ""});
  }

  CommandLine result;
  if (given.empty() && !other_arguments) {
    result.action = Action::usage;
    return result;
  }
  Settings& s = result.settings;
  for (const Given& g : given) {
    switch (g.code) {
      case 'h':
        result.action = g.name == "--help-all" ? Action::help_all : Action::usage;
        return result;
      case opt_version: result.action = Action::version; return result;
      case 'i': s.input_path = g.value; break;
      case 'o': s.outfiles_path = g.value; break;
      case 'r': s.runID = g.value; break;
      case 'n': s.n_neighbor = to_int(g, "a whole number"); break;
      case 'c': s.n_dim = to_int(g, "a whole number"); break;
      case 'm': s.mn_ratio = to_real(g); break;
      case opt_fp_ratio: s.fp_ratio = to_real(g); break;
      case 's':
      case opt_is_omnyra: s.layout = Layout::sequencing; break;
      case 'v': break;  // listed in the usage text and accepted; the tool's runs print no progress lines
      case opt_seed: {
        auto v = parse_whole_number(g.value);
        if (!v) throw command_line_error("invalid value '" + g.value + "' for option " + g.name + ": expected a whole number");
        s.seed = *v;
        break;
      }
      case opt_threads: {
        int n = to_int(g, "a whole number");
        if (n < 1) throw command_line_error("invalid value '" + g.value + "' for option " + g.name + ": expected at least 1");
        s.threads = n;
        break;
      }
      case opt_plot: s.plot_path = g.value; break;
      case opt_plot_color: s.plot_color = g.value; break;
      case opt_plot_frame: {
        if (trim_blanks(g.value) == "map") {
          s.plot_frame_map = true;
          s.plot_frame.reset();
          break;
        }
        std::array<double, 4> bounds{};
        std::string_view rest = g.value;
        for (std::size_t k = 0; k < 4; ++k) {
          const std::size_t comma = k < 3 ? rest.find(',') : std::string_view::npos;
          const std::optional<double> v = parse_real(rest.substr(0, comma));
          if (!v || !std::isfinite(*v) || (k < 3 && comma == std::string_view::npos) ||
              (k == 3 && rest.find(',') != std::string_view::npos)) {
            throw command_line_error("invalid value '" + g.value + "' for option " + g.name +
                                     ": expected map or four finite numbers XMIN,XMAX,YMIN,YMAX");
          }
          bounds[k] = *v;
          if (k < 3) rest.remove_prefix(comma + 1);
        }
        if (!(bounds[1] > bounds[0]) || !(bounds[3] > bounds[2])) {
          throw command_line_error("invalid value '" + g.value + "' for option " + g.name +
                                   ": XMIN must be below XMAX and YMIN below YMAX");
        }
        s.plot_frame = bounds;
        s.plot_frame_map = false;
        break;
      }
      case opt_plot_title: s.plot_title = g.value; break;
      case opt_channels: s.channels = g.value; break;
      case opt_exclude_channels: s.exclude_channels = g.value; break;
      case opt_arcsinh: {
        const double cofactor = to_real(g);
        if (!std::isfinite(cofactor) || cofactor <= 0) {
          throw command_line_error("invalid value '" + g.value + "' for option " + g.name +
                                   ": expected a finite number above 0");
        }
        s.arcsinh = cofactor;
        break;
      }
      case opt_compensation:
      case opt_transform:
      case opt_cofactors:
      case opt_logicle: take_preparation_option(s, g.name, g.value); break;
      case opt_save_model: s.save_model_path = g.value; break;
      case opt_model: s.model_path = g.value; break;
      case opt_sample: {
        auto v = parse_whole_number(g.value);
        if (!v || *v < 1) {
          throw command_line_error("invalid value '" + g.value + "' for option " + g.name + ": expected a whole number of at least 1");
        }
        s.sample = *v;
        break;
      }
      case opt_table: s.table_path = g.value; break;
      case opt_html: s.html_path = g.value; break;
      // Gates.
      case opt_gate:
      case opt_gates:
      case opt_gate_table:
        if (g.value.empty()) throw command_line_error("option " + g.name + " needs a file name");
        (g.code == opt_gate ? s.gate : g.code == opt_gates ? s.gates_path : s.gate_table_path) = g.value;
        break;
      // Progress on standard error.
      case opt_progress: s.progress_lines = true; break;
      default:
        // -f -d -t -T -S -g -k -b: options of the host applications that this tool refuses.
        throw unsupported_option_error(g.name + " option is not supported");
    }
  }
  check_combinations(s);
  return result;
}

}  // namespace tessel_script
