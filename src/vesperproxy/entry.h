// The program's entry point and lifecycle.
//
// Main runs on the process's main thread: it creates the termination monitor
// on the main io_context before anything else, parses the command line
// (common/flags; the entry point defines every option, the transports' too),
// answers -version, sets up the log level, the mode, the state directory and
// the program's log, then starts the library's client or bridge with a
// configuration read from Tor's environment, and runs the main io_context
// for the two wait phases until the monitor says stop. Every way out ends
// the process with std::_Exit, so that connections still open are not
// closed or flushed on their behalf; a sanitizer build stops the client or
// bridge and ends through std::exit instead, so that leaks are reported.
//
// Exit statuses: 0 for -version, -h and every orderly stop; 1 for fatal
// start-up failures; 2 for option errors; 255 when the transports cannot be
// registered or set-up opened no listener.
#pragma once

#include <string>

namespace vp::vesperproxy {

// The program's name for log lines: argv[0] after its last '/'.
std::string ExecNameOf(const char* argv0);

// Runs the program as Tor's managed transport; returns only by ending the
// process.
[[noreturn]] int Main(int argc, char** argv);

}  // namespace vp::vesperproxy
