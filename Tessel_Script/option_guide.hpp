// The one description of every command-line option: `--help-all` prints it and
// the man page Tessel_Script.1 is generated from it, so the two cannot differ.
// A new option is one entry in option_guide.cpp; a test fails when the parser
// accepts an option this guide lacks, or the reverse.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessel_script {

// Groups in the order they are printed.
enum class OptionGroup {
  input,
  channels,   // channels and scales
  embedding,
  models,
  output,
  pictures,
  run,
};

// The heading a group is printed under ("Channels and scales").
std::string_view group_title(OptionGroup group);

struct OptionEntry {
  OptionGroup group;
  char short_name;              // '\0' when the option has no short form
  std::string_view long_name;   // without the dashes; empty when there is none
  std::string_view value;       // the value's placeholder ("PATH"); empty for a switch
  std::string_view default_text;  // what holds when the option is absent
  std::string_view summary;       // one line: what it does
};

// Every option the parser accepts, grouped, in printing order.
const std::vector<OptionEntry>& option_guide();

// Short options of the host applications that the parser refuses
// ("-k option is not supported"); listed once at the end of the guide.
std::string_view refused_short_options();

// The text `Tessel_Script --help-all` prints, every line ending in '\n'.
std::string help_all_text();

// The same content as a man page in roff (section 1) for `version`.
std::string man_page_text(std::string_view version);

}  // namespace tessel_script
