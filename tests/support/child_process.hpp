// Runs the built Tessel_Script in a child whose limits the test sets (file
// size, address space, processes) and which the test may stop with a signal
// while it runs. Standard output and error are captured in files of a scratch
// folder, as tool_process::run_tool does.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tool_process.hpp"

namespace child_process {

struct Limits {
  std::optional<rlim_t> file_size;      // RLIMIT_FSIZE in bytes (SIGXFSZ ignored: writes fail with EFBIG)
  std::optional<rlim_t> address_space;  // RLIMIT_AS in bytes
  std::optional<rlim_t> processes;      // RLIMIT_NPROC
};

// True when this process may lower `resource` to `value` (a child inherits it).
inline bool can_limit(int resource, rlim_t value) {
  rlimit now{};
  if (::getrlimit(resource, &now) != 0) return false;
  return now.rlim_max == RLIM_INFINITY || value <= now.rlim_max;
}

class Child {
 public:
  Child(const std::vector<std::string>& args, const std::filesystem::path& scratch, const Limits& limits = {})
      : scratch_(scratch) {
    std::vector<std::string> text = {TESSEL_SCRIPT_PATH};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = (scratch / "stdout.txt").string(), err = (scratch / "stderr.txt").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int in = ::open("/dev/null", O_RDONLY);
      if (o < 0 || e < 0 || in < 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      const auto set = [](int resource, rlim_t v) {
        rlimit r{v, v};
        rlimit now{};
        if (::getrlimit(resource, &now) == 0 && now.rlim_max != RLIM_INFINITY && v > now.rlim_max) r.rlim_max = now.rlim_max;
        if (::setrlimit(resource, &r) != 0) ::_exit(125);
      };
      if (limits.file_size) {
        ::signal(SIGXFSZ, SIG_IGN);
        set(RLIMIT_FSIZE, *limits.file_size);
      }
      if (limits.address_space) set(RLIMIT_AS, *limits.address_space);
      if (limits.processes) set(RLIMIT_NPROC, *limits.processes);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  void signal(int sig) const { ::kill(pid_, sig); }

  // True while the child has not ended (reaps it when it has).
  bool running() {
    if (done_) return false;
    int w = 0;
    if (::waitpid(pid_, &w, WNOHANG) == pid_) {
      finish(w);
      return false;
    }
    return true;
  }

  tool_process::Outcome wait() {
    if (!done_) {
      int w = 0;
      ::waitpid(pid_, &w, 0);
      finish(w);
    }
    outcome_.out = tool_process::slurp(scratch_ / "stdout.txt");
    outcome_.err = tool_process::slurp(scratch_ / "stderr.txt");
    return outcome_;
  }

 private:
  void finish(int w) {
    done_ = true;
    outcome_.status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
  }
  std::filesystem::path scratch_;
  pid_t pid_ = -1;
  bool done_ = false;
  tool_process::Outcome outcome_;
};

// Runs to the end under `limits`.
inline tool_process::Outcome run_limited(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                                         const Limits& limits) {
  Child child(args, scratch, limits);
  return child.wait();
}

}  // namespace child_process
