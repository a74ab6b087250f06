// Tessel_Script: embeds an event table from the command line.
//
// Exit statuses: 0 success or usage text; 1 the job failed (error report on
// standard output); 2 the command line cannot run (message on standard error,
// or the missing-path message on standard output).
#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <new>
#include <iostream>
#include <memory>
#include <string>
#include <typeinfo>

#include <tessel/number_text.hpp>
#include <tessel/out_of_memory.hpp>
#include <tessel/tessel.hpp>

#include "interrupts.hpp"
#include "job.hpp"
#include "option_guide.hpp"
#include "options.hpp"
#include "run_files.hpp"
#include "output/progress_display.hpp"

namespace {

// The size of the last allocation the system refused, for the report of a
// run that ran out of memory (0: none, or not made through operator new).
std::atomic<std::size_t> refused_request{0};

}  // namespace

// Every allocation of the tool and the library goes through these, so a
// failure can say how much was asked for. (The other forms of new and delete
// of the standard library come back to these two.) A sanitized build keeps
// the sanitizer's own, which check that every block is freed as it was taken.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
void* operator new(std::size_t n) {
  if (n == 0) n = 1;
  for (;;) {
    if (void* p = std::malloc(n)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      refused_request.store(n, std::memory_order_relaxed);
      throw std::bad_alloc();
    }
    handler();
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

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

// "not enough memory while embedding (an allocation of 1.5 GB was refused)".
std::string memory_text(const std::bad_alloc& e, const std::string& stage) {
  const auto* sized = dynamic_cast<const tessel::out_of_memory*>(&e);
  const std::size_t n = sized != nullptr ? sized->bytes() : refused_request.load(std::memory_order_relaxed);
  if (n == 0) return "not enough memory " + stage;
  const double gb = static_cast<double>(n) / 1e9;
  const std::string size = gb >= 0.1 ? tessel::format_double(std::round(gb * 10) / 10) + " GB"
                                      : tessel::format_double(std::round(static_cast<double>(n) / 1e5) / 10) + " MB";
  return "not enough memory " + stage + " (an allocation of " + size + " was refused)";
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

  // Nothing is read before every output is known to be a file of its own.
  try {
    tessel_script::check_distinct_files(tessel_script::run_files(settings));
  } catch (const tessel_script::same_file_error& e) {
    std::cout.flush();
    std::cerr << "Tessel_Script: " << e.what() << std::endl;
    return status_command_line;
  }

  // Progress goes to standard error: lines when asked, a bar when a person
  // watches a terminal, otherwise nothing.
  const tessel_script::ProgressStyle style = settings.progress_lines ? tessel_script::ProgressStyle::lines
                                             : ::isatty(STDERR_FILENO) ? tessel_script::ProgressStyle::bar
                                                                       : tessel_script::ProgressStyle::none;
  tessel_script::ProgressDisplay progress(style, std::cerr, start);
  std::string stage = "before the job started";
  tessel_script::handle_interrupts();
  try {
    tessel_script::run_job(settings, std::cout, stage, &progress);
  } catch (const std::bad_alloc& e) {
    progress.clear();
    report_failure("std::bad_alloc", memory_text(e, stage), stage);
    return status_job_failed;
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
