#include "interrupts.hpp"

#include <signal.h>
#include <unistd.h>

#include <tessel/output_file.hpp>

namespace tessel_script {
namespace {

extern "C" void on_interrupt(int sig) {
  tessel::remove_temporary_files();
  ::_exit(128 + sig);
}

}  // namespace

void handle_interrupts() {
  struct sigaction action{};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // A second signal while the first is handled waits; the handler ends the
  // process anyway.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&action.sa_mask, sig);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction old{};
    // A signal the caller ignores (nohup, a shell's background job) stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace tessel_script
