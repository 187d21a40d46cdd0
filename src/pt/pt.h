// The host contract with Tor: the TOR_PT_* environment in, status lines out.
//
// Nothing here opens a socket or runs an io_context. The environment is read
// through an Env, so that tests hand in a table instead of setting the
// process's variables, and every status line goes through the one
// StatusWriter the entry point makes, the only code that writes to standard
// output.
#pragma once

#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/args.h"
#include "core/error.h"

namespace vp::pt {

// A getenv-like view of the environment.
class Env {
 public:
  // The value of a variable, or none when it is not set.
  using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

  explicit Env(Lookup lookup) : lookup_(std::move(lookup)) {}
  // The process's own environment.
  static Env Process();

  // The variable's value; unset and empty both give none.
  std::optional<std::string> Get(const std::string& name) const;

 private:
  Lookup lookup_;
};

// The bytes WriteLine writes: the keyword, each argument after one space, a
// newline. Tor reads one line per status and plain ASCII: an argument byte
// that would break that (NUL, newline, any byte from 0x80 up) is replaced by
// '?'. A keyword outside [A-Za-z0-9_-] is a bug of the caller and stops the
// program.
std::string FormatLine(std::string_view keyword, std::initializer_list<std::string_view> args);

// Writes status lines to one descriptor (standard output for the program),
// each line in one write(2), no stdio buffer involved, and never interleaved
// with another line. A process has one.
class StatusWriter {
 public:
  explicit StatusWriter(int fd = STDOUT_FILENO) : fd_(fd) {}
  StatusWriter(const StatusWriter&) = delete;
  StatusWriter& operator=(const StatusWriter&) = delete;

  void WriteLine(std::string_view keyword, std::initializer_list<std::string_view> args = {});
  // Text that is not a status line (the version line), written the same way.
  void WriteText(std::string_view text);

 private:
  int fd_;
  std::mutex mu_;
};

// The comma-separated items of a TOR_PT_* value, in order, empty ones kept
// ("a,,b" gives "a", "", "b").
std::vector<std::string> splitCommas(const std::string& s);

// Writes "ENV-ERROR msg" and returns an error whose text is msg.
Error ptEnvError(StatusWriter& out, const std::string& msg);

// A required variable. When it is unset or empty: writes the status line
// "ENV-ERROR no <name> environment variable" and returns an error whose text
// is that whole line, keyword included, which is what the fatal write of a
// failed set-up prints.
Result<std::string> getenvRequired(const Env& env, StatusWriter& out, const char* name);

// The mode: true for client (TOR_PT_CLIENT_TRANSPORTS), false for server
// (TOR_PT_SERVER_TRANSPORTS). Both set: an ENV-ERROR line and its error.
// Neither: "not launched as a managed transport", nothing written.
Result<bool> ptIsClient(const Env& env, StatusWriter& out);

// TOR_PT_EXIT_ON_STDIN_CLOSE is exactly "1".
bool ptShouldExitOnStdinClose(const Env& env);

// Creates the state directory named by TOR_PT_STATE_LOCATION, every missing
// element with permissions 0700, and returns its path lexically cleaned.
// Errors: the getenvRequired error (an ENV-ERROR line is written), or
// "mkdir <path>: <system error text>" (nothing is written).
Result<std::string> MakeStateDir(const Env& env, StatusWriter& out);

// The SMETHOD ARGS: value: key=value pairs, keys ascending, '\', '=' and ','
// escaped with '\', joined by ','.
std::string EncodeSmethodArgs(const Args& args);

}  // namespace vp::pt
