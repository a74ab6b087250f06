// Tessel_Script: embeds an event table from the command line.
//
// Exit statuses: 0 success or usage text; 1 the job failed (error report on
// standard output); 2 the command line cannot run (message on standard error,
// or the missing-path message on standard output).
#include <cxxabi.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <typeinfo>

#include <tessel/number_text.hpp>
#include <tessel/tessel.hpp>

#include "job.hpp"
#include "option_guide.hpp"
#include "options.hpp"
#include "output/progress_display.hpp"

namespace {

constexpr int status_job_failed = 1;
constexpr int status_command_line = 2;

std::string kind_of(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(mangled);
}

void report_failure(const std::string& kind, const std::string& message, const std::string& stage) {
  std::cout << "There was an error\n"
            << kind << ": " << (message.empty() ? "(no message)" : message) << "\n"
            << "It arose " << stage << ".\n"
            << "\n"
            << "Check that Tessel is installed correctly." << std::endl;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::cout << "Init Tessel script, loading modules" << std::endl;
  // Quiet the parallel runtime before anything starts it.
  setenv("KMP_WARNINGS", "off", 1);
  const auto start = std::chrono::steady_clock::now();
  std::cout << "Initializing Tessel" << std::endl;

  tessel_script::CommandLine command_line;
  try {
    command_line = tessel_script::parse_command_line(argc, argv);
  } catch (const tessel_script::unsupported_option_error& e) {
    std::cout.flush();
    std::cerr << e.what() << std::endl;
    return status_command_line;
  } catch (const tessel_script::command_line_error& e) {
    std::cout.flush();
    std::cerr << "Tessel_Script: " << e.what() << std::endl;
    return status_command_line;
  }
  if (command_line.action == tessel_script::Action::usage) {
    std::cout << tessel_script::usage_text() << std::flush;
    return 0;
  }
  if (command_line.action == tessel_script::Action::help_all) {
    std::cout << tessel_script::help_all_text() << std::flush;
    return 0;
  }
  if (command_line.action == tessel_script::Action::version) {
    std::cout << "Tessel_Script " << tessel::version << std::endl;
    return 0;
  }
  const tessel_script::Settings& settings = command_line.settings;
  if (settings.input_path.empty()) {
    std::cout << "No input file was provided.\n"
              << "You need to specify an input file\n"
              << "(e.g. Tessel -i path/to/your/file/foo.cef)\n"
              << std::endl;
    return status_command_line;
  }
  if (settings.outfiles_path.empty()) {
    std::cout << "No output file was provided.\n"
              << "You need to specify an output file\n"
              << "(e.g. Tessel -o path/to/your/file/bar.cef)\n"
              << std::endl;
    return status_command_line;
  }

  // Progress goes to standard error: lines when asked, a bar when a person
  // watches a terminal, otherwise nothing.
  const tessel_script::ProgressStyle style = settings.progress_lines ? tessel_script::ProgressStyle::lines
                                             : ::isatty(STDERR_FILENO) ? tessel_script::ProgressStyle::bar
                                                                       : tessel_script::ProgressStyle::none;
  tessel_script::ProgressDisplay progress(style, std::cerr, start);
  std::string stage = "before the job started";
  try {
    tessel_script::run_job(settings, std::cout, stage, &progress);
  } catch (const std::exception& e) {
    progress.clear();
    report_failure(kind_of(e), e.what(), stage);
    return status_job_failed;
  } catch (...) {
    progress.clear();
    report_failure("unknown error", "", stage);
    return status_job_failed;
  }
  progress.clear();

  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::cout << "Tessel pipeline took " << tessel::format_double(elapsed.count()) << " seconds." << std::endl;
  return 0;
}
