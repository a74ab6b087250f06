// Command line of Tessel_Script: number texts, GNU parsing conventions, the
// order options are acted on, and the errors that name what is wrong.
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "options.hpp"

namespace tessel_script {
namespace {

using ::testing::HasSubstr;

CommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "Tessel_Script");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return parse_command_line(static_cast<int>(args.size()), argv.data());
}

std::string parse_error(std::vector<std::string> args) {
  try {
    parse(std::move(args));
  } catch (const command_line_error& e) {
    return e.what();
  }
  return "(no error)";
}

struct WholeCase {
  const char* text;
  std::optional<std::int64_t> value;
};

TEST(WholeNumberText, AcceptsBlanksSignAndUnderscoresBetweenDigitsOnly) {
  const WholeCase cases[] = {
      {"15", 15},          {" -7\t", -7},       {"+3", 3},        {"1_000", 1000},   {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"", std::nullopt},  {"  ", std::nullopt}, {"1__0", std::nullopt}, {"_1", std::nullopt},
      {"1_", std::nullopt}, {"1.0", std::nullopt}, {"1e3", std::nullopt}, {"--1", std::nullopt},
      {"+", std::nullopt}, {"d", std::nullopt},  {"1 2", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_whole_number(c.text), c.value) << "text '" << c.text << "'";
  }
}

struct RealCase {
  const char* text;
  std::optional<double> value;  // NaN stands for "a NaN"
};

TEST(RealNumberText, AcceptsFractionsExponentsAndSpecialWords) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const RealCase cases[] = {
      {"0.5", 0.5},   {" 2 ", 2.0},      {".5", 0.5},      {"5.", 5.0},        {"-1e-3", -1e-3},
      {"1E+2", 100.0}, {"1_0.2_5", 10.25}, {"1e1_0", 1e10},  {"1e400", inf},     {"nan", nan},
      {"-NaN", nan},  {"INF", inf},      {"-Infinity", -inf}, {"+inf", inf},
      {".", std::nullopt}, {"e5", std::nullopt}, {"1e", std::nullopt}, {"1._5", std::nullopt},
      {"infinit", std::nullopt}, {"nanx", std::nullopt}, {"0x10", std::nullopt}, {"", std::nullopt},
      {"d", std::nullopt}, {"1,5", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_real(c.text);
    ASSERT_EQ(got.has_value(), c.value.has_value()) << "text '" << c.text << "'";
    if (!got) continue;
    if (std::isnan(*c.value)) {
      EXPECT_TRUE(std::isnan(*got)) << c.text;
    } else {
      EXPECT_EQ(*got, *c.value) << c.text;
    }
  }
}

TEST(CommandLine, DefaultsWhenOnlyPathsAreGiven) {
  CommandLine cl = parse({"-i", "a.csv", "-o", "b.csv"});
  EXPECT_EQ(cl.action, Action::run);
  const Settings& s = cl.settings;
  EXPECT_EQ(s.input_path, "a.csv");
  EXPECT_EQ(s.outfiles_path, "b.csv");
  EXPECT_EQ(s.runID, "");
  EXPECT_EQ(s.n_neighbor, 10);
  EXPECT_EQ(s.n_dim, 2);
  EXPECT_EQ(s.mn_ratio, 0.5);
  EXPECT_EQ(s.fp_ratio, 2.0);
  EXPECT_EQ(s.layout, Layout::cytometry);
  EXPECT_FALSE(s.seed.has_value());
  EXPECT_FALSE(s.threads.has_value());
}

TEST(CommandLine, EveryOptionInShortLongAndAbbreviatedForm) {
  CommandLine cl = parse({"--input", "in.csv", "--output=out.csv", "-n", "15", "--n_dims=3", "-m", "0.25",
                          "--FP_ratio", "1_0", "-rR7", "--isOmnyra", "-v", "--seed", "42", "--thr=2", "extra"});
  const Settings& s = cl.settings;
  EXPECT_EQ(s.input_path, "in.csv");
  EXPECT_EQ(s.outfiles_path, "out.csv");
  EXPECT_EQ(s.n_neighbor, 15);
  EXPECT_EQ(s.n_dim, 3);
  EXPECT_EQ(s.mn_ratio, 0.25);
  EXPECT_EQ(s.fp_ratio, 10.0);
  EXPECT_EQ(s.runID, "R7");
  EXPECT_EQ(s.layout, Layout::sequencing);
  EXPECT_EQ(s.seed, 42);
  EXPECT_EQ(s.threads, 2);

  EXPECT_EQ(parse({"--inp=a.csv", "-o", "b.csv"}).settings.input_path, "a.csv");
  EXPECT_EQ(parse({"--n_n", "4", "--MN", "1", "--run", "x"}).settings.n_neighbor, 4);
}

TEST(CommandLine, OptionsTakeTheirValueWhateverItLooksLike) {
  // -s needs a value: -i becomes its value and in.csv an ignored argument.
  CommandLine a = parse({"-s", "-i", "in.csv"});
  EXPECT_EQ(a.settings.layout, Layout::sequencing);
  EXPECT_EQ(a.settings.input_path, "");
  // -i takes -o as its path; b.csv is ignored; no output path.
  CommandLine b = parse({"-i", "-o", "b.csv"});
  EXPECT_EQ(b.settings.input_path, "-o");
  EXPECT_EQ(b.settings.outfiles_path, "");
  // Empty values are values.
  EXPECT_EQ(parse({"--input=", "-o", "b"}).settings.input_path, "");
  EXPECT_EQ(parse({"-s", "yes", "-i", "a.csv", "-o", "b.csv"}).settings.layout, Layout::sequencing);
}

TEST(CommandLine, LaterOptionsOverrideEarlierOnes) {
  CommandLine cl = parse({"-n", "5", "-i", "a", "--n_neighbors", "7", "-i", "b"});
  EXPECT_EQ(cl.settings.n_neighbor, 7);
  EXPECT_EQ(cl.settings.input_path, "b");
}

TEST(CommandLine, UsageForHelpOrAnEmptyCommandLine) {
  const std::vector<std::vector<std::string>> usage_lines = {
      {}, {"--"}, {"-h"}, {"--help"}, {"--he"}, {"-i", "a.csv", "-h"}, {"-h", "-f", "x"}, {"-vh"},
  };
  for (const auto& args : usage_lines) {
    EXPECT_EQ(parse(args).action, Action::usage) << ::testing::PrintToString(args);
  }
  const std::vector<std::vector<std::string>> run_lines = {{"-"}, {"other"}, {"--", "-h"}};
  for (const auto& args : run_lines) {
    CommandLine cl = parse(args);
    EXPECT_EQ(cl.action, Action::run) << ::testing::PrintToString(args);
    EXPECT_EQ(cl.settings.input_path, "");
  }
}

struct ErrorCase {
  std::vector<std::string> args;
  const char* message;
};

TEST(CommandLine, ErrorsNameTheOptionOrValue) {
  const ErrorCase cases[] = {
      {{"-x"}, "unrecognized option '-x'"},
      {{"-h", "-x"}, "unrecognized option '-x'"},  // the whole line is parsed before -h acts
      {{"--bogus=1"}, "unrecognized option '--bogus'"},
      {{"--n", "3"}, "option '--n' is ambiguous; it could be --n_neighbors, --n_dims"},
      {{"-i"}, "option '-i' requires a value"},
      {{"-i", "a", "-s"}, "option '-s' requires a value"},
      {{"--output"}, "option '--output' requires a value"},
      {{"--help=yes"}, "option '--help' takes no value"},
      {{"--isOmnyra=1"}, "option '--isOmnyra' takes no value"},
      {{"-md", "3"}, "invalid value 'd' for option -m: expected a real number"},
      {{"-n", "2.5"}, "invalid value '2.5' for option -n: expected a whole number"},
      {{"--n_dims", "two"}, "invalid value 'two' for option --n_dims: expected a whole number"},
      {{"--FP_ratio", "x"}, "invalid value 'x' for option --FP_ratio: expected a real number"},
      {{"-n", "3000000000"}, "value '3000000000' for option -n is out of range"},
      {{"--seed", "1.5"}, "invalid value '1.5' for option --seed: expected a whole number"},
      {{"--threads", "0"}, "invalid value '0' for option --threads: expected at least 1"},
      {{"-f", "x"}, "-f option is not supported"},
      {{"-d", "x"}, "-d option is not supported"},
      {{"-t", "x"}, "-t option is not supported"},
      {{"-T", "x"}, "-T option is not supported"},
      {{"-S", "x"}, "-S option is not supported"},
      {{"-g", "x"}, "-g option is not supported"},
      {{"-k", "x"}, "-k option is not supported"},
      {{"-b", "x"}, "-b option is not supported"},
      // Acted on in order: the bad number stops the run before -h is reached.
      {{"-n", "x", "-h"}, "invalid value 'x' for option -n"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(parse_error(c.args), HasSubstr(c.message)) << ::testing::PrintToString(c.args);
  }
}

TEST(CommandLine, ChannelModelAndSampleOptions) {
  const Settings s = parse({"-i", "a.fcs", "-o", "b.FCS", "--channels", "CD3, 2", "--exclude-channels=Time",
                            "--arcsinh", "150", "--save-model", "m.tessel", "--table", "t.csv"})
                         .settings;
  EXPECT_EQ(s.channels, "CD3, 2");
  EXPECT_EQ(s.exclude_channels, "Time");
  EXPECT_EQ(s.arcsinh, 150.0);
  EXPECT_EQ(s.save_model_path, "m.tessel");
  EXPECT_EQ(s.table_path, "t.csv");
  EXPECT_EQ(parse({"--model", "m", "-i", "a", "-o", "b"}).settings.model_path, "m");
  EXPECT_EQ(parse({"--sample", "1_000", "-i", "a", "-o", "b.csv"}).settings.sample, 1000);

  const ErrorCase cases[] = {
      {{"--arcsinh", "0"}, "invalid value '0' for option --arcsinh: expected a finite number above 0"},
      {{"--arcsinh", "-5"}, "expected a finite number above 0"},
      {{"--arcsinh", "inf"}, "expected a finite number above 0"},
      {{"--arcsinh", "five"}, "invalid value 'five' for option --arcsinh: expected a real number"},
      {{"--sample", "0"}, "invalid value '0' for option --sample: expected a whole number of at least 1"},
      {{"--sample", "2.5"}, "invalid value '2.5' for option --sample"},
      {{"--model", "m", "--save-model", "n"}, "--model places rows on a saved map and fits none"},
      {{"--sample", "9", "--model", "m"}, "cannot be used with --model"},
      {{"--sample", "9", "--save-model", "m"}, "cannot be used with --save-model"},
      {{"--sample", "9", "--plot", "p.png"}, "cannot be used with --plot"},
      {{"--sample", "9", "--arcsinh", "5"}, "cannot be used with --arcsinh"},
      {{"--sample", "9", "-o", "x.Fcs"}, "--sample writes a CSV event table; the output 'x.Fcs' must not end in .fcs"},
      {{"-o", "x.csv", "--table", "t.csv"}, "--table writes the CSV embedding table beside an FCS output"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(parse_error(c.args), HasSubstr(c.message)) << ::testing::PrintToString(c.args);
  }
  for (const char* path : {"a.fcs", "A.FCS", "dir.fcs/x.Fcs"}) EXPECT_TRUE(is_fcs_path(path)) << path;
  for (const char* path : {"a.fcs.csv", "fcs", ".fc", "a.fcsx"}) EXPECT_FALSE(is_fcs_path(path)) << path;
}

TEST(CommandLine, PictureFrameAndTitle) {
  const auto given = parse({"--plot", "p.png", "--plot-frame", " -1.5, 2 ,0,1e1", "--plot-title", "a b"}).settings;
  ASSERT_TRUE(given.plot_frame.has_value());
  EXPECT_EQ(*given.plot_frame, (std::array<double, 4>{-1.5, 2.0, 0.0, 10.0}));
  EXPECT_FALSE(given.plot_frame_map);
  EXPECT_EQ(given.plot_title, "a b");
  // The later of two frames wins, as for every other option.
  const auto map = parse({"--plot", "p.png", "--plot-frame", "0,1,0,1", "--plot-frame", "map"}).settings;
  EXPECT_TRUE(map.plot_frame_map);
  EXPECT_FALSE(map.plot_frame.has_value());

  const char* expected = "expected map or four finite numbers XMIN,XMAX,YMIN,YMAX";
  const ErrorCase cases[] = {
      {{"--plot", "p", "--plot-frame", "0,1,0"}, expected},
      {{"--plot", "p", "--plot-frame", "0,1,0,1,2"}, expected},
      {{"--plot", "p", "--plot-frame", "0,1,,1"}, expected},
      {{"--plot", "p", "--plot-frame", "0,inf,0,1"}, expected},
      {{"--plot", "p", "--plot-frame", "Map"}, expected},
      {{"--plot", "p", "--plot-frame", "1,1,0,1"}, "XMIN must be below XMAX and YMIN below YMAX"},
      {{"--plot", "p", "--plot-frame", "0,1,5,-5"}, "XMIN must be below XMAX and YMIN below YMAX"},
      {{"--plot-frame", "map"}, "--plot-frame describes the picture; it needs --plot"},
      {{"--plot-title", "t"}, "--plot-title describes the picture; it needs --plot"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(parse_error(c.args), HasSubstr(c.message)) << ::testing::PrintToString(c.args);
  }
}

TEST(CommandLine, NumbersTheEstimatorRefusesStillPassTheCommandLine) {
  CommandLine cl = parse({"-n", "0", "-c", "1", "-m", "nan", "--FP_ratio", "inf"});
  EXPECT_EQ(cl.settings.n_neighbor, 0);
  EXPECT_EQ(cl.settings.n_dim, 1);
  EXPECT_TRUE(std::isnan(cl.settings.mn_ratio));
  EXPECT_TRUE(std::isinf(cl.settings.fp_ratio));
}

struct PosixlyCorrectCase {
  const char* value;  // nullptr: the variable is not set
  int n_dim;          // -c after the other argument is taken only in GNU order
};

TEST(CommandLine, PosixlyCorrectStopsAtTheFirstOtherArgumentOnlyWhenNotEmpty) {
  const std::vector<std::string> args = {"-i", "a.csv", "-o", "b.csv", "x", "-c", "3"};
  const PosixlyCorrectCase cases[] = {{nullptr, 3}, {"", 3}, {"1", 2}, {"no", 2}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("POSIXLY_CORRECT", c.value, 1);
    } else {
      unsetenv("POSIXLY_CORRECT");
    }
    CommandLine cl = parse(args);
    const char* now = std::getenv("POSIXLY_CORRECT");
    const std::optional<std::string> after = now ? std::optional<std::string>(now) : std::nullopt;
    unsetenv("POSIXLY_CORRECT");
    const std::string label = c.value ? std::string("POSIXLY_CORRECT='") + c.value + "'" : "unset";
    EXPECT_EQ(cl.action, Action::run) << label;
    EXPECT_EQ(cl.settings.input_path, "a.csv") << label;
    EXPECT_EQ(cl.settings.n_dim, c.n_dim) << label;
    // The parse leaves the environment as it found it.
    EXPECT_EQ(after, c.value ? std::optional<std::string>(c.value) : std::nullopt) << label;
  }
  // Strict order ignores even a bad option after the first other argument.
  setenv("POSIXLY_CORRECT", "1", 1);
  CommandLine strict = parse({"other", "-x", "-i", "a.csv"});
  unsetenv("POSIXLY_CORRECT");
  EXPECT_EQ(strict.action, Action::run);
  EXPECT_EQ(strict.settings.input_path, "");
  // Back to GNU permutation afterwards.
  EXPECT_EQ(parse({"other", "-i", "a.csv"}).settings.input_path, "a.csv");
}

TEST(UsageText, LinesAndLeadingBlanksAreExact) {
  const std::string& u = usage_text();
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t k = 0; k < u.size(); ++k) {
    if (u[k] == '\n') {
      lines.push_back(u.substr(start, k - start));
      start = k + 1;
    }
  }
  ASSERT_EQ(start, u.size()) << "the text ends with a line end";
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[2], "       " + std::string(25, '-'));
  EXPECT_EQ(lines[8], std::string(14, ' ') + "CSV file");
  EXPECT_EQ(lines[15], std::string(14, ' ') + "Verbose. Print  to the stdoutput extra details of what is happening");
  EXPECT_EQ(lines[16], "");
  EXPECT_EQ(lines[17], "    ");
}

}  // namespace
}  // namespace tessel_script
