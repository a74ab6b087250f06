// What the tool does when it is told to stop: SIGINT, SIGTERM, SIGHUP and
// SIGPIPE remove the run's temporary files and end the process with status
// 128 + the signal's number, the outputs left as they were.
#pragma once

namespace tessel_script {

// Installs the handlers for the four signals (once, before the run starts).
// The handler is async-signal-safe: it unlinks the temporaries the library's
// output files recorded (tessel::remove_temporary_files) and calls _exit.
void handle_interrupts();

}  // namespace tessel_script
