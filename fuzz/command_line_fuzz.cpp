// Argument vectors (NUL-separated in the input) -> parse result or a clean
// command-line error; the parser must never crash or read past argv.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"Tessel_Script"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (!current.empty()) args.push_back(current);
  if (args.size() > 64) return 0;
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  try {
    const auto parsed = tessel_script::parse_command_line(static_cast<int>(args.size()), argv.data());
    if (parsed.action == tessel_script::Action::run && parsed.settings.threads && *parsed.settings.threads < 1)
      __builtin_trap();
  } catch (const tessel_script::command_line_error&) {
  }
  return 0;
}
