// The host contract with Tor: the TOR_PT_* environment in, status lines out.
//
// Nothing here opens a socket or runs an io_context. The environment is read
// through an Env, so that tests hand in a table instead of setting the
// process's variables, and every status line goes through the one
// StatusWriter the entry point makes, the only code that writes to standard
// output.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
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

// The severities Tor takes on a LOG line.
enum class LogSeverity { kError, kWarning, kNotice, kInfo, kDebug };

// "error", "warning", "notice", "info" or "debug".
std::string_view SeverityName(LogSeverity severity);

// A value for a key=value argument, double-quoted with C escapes, so that
// Tor reads it back whole: '"' and '\' escaped, newline, tab and carriage
// return as \n \t \r, any other control byte and every byte from 0x80 up
// as '?'.
std::string QuoteValue(std::string_view value);

// "LOG SEVERITY=<severity> MESSAGE=<quoted message>\n".
std::string FormatLogLine(LogSeverity severity, std::string_view message);

// Writes status lines to one descriptor (standard output for the program),
// each line whole, no stdio buffer involved, and never interleaved with
// another line. A process has one.
//
// Until StartQueue each line is written at once, blocking: that is how the
// lines Tor needs to start the transport (the method lines, DONE, errors)
// go out, all of them before any listener accepts. From StartQueue on, a
// line is queued and one thread of the writer's own writes the queue, so
// that a Tor which stops reading (busy, stopped in a debugger) never holds
// up a thread that serves connections. The queue is bounded: a line that
// does not fit is dropped and counted, and once the queue has drained the
// count goes out as one LOG line, kDroppedFormat.
class StatusWriter {
 public:
  static constexpr size_t kQueueBytes = 256 * 1024;
  static constexpr std::string_view kDroppedFormat =
      "%d lines for Tor were dropped while it was not reading them";

  explicit StatusWriter(int fd = STDOUT_FILENO, size_t queue_bytes = kQueueBytes);
  // Hands each line (or, once queued, each batch of whole lines) to `sink`
  // instead of a descriptor; without a sink the lines are dropped.
  using Sink = std::function<void(std::string_view lines)>;
  explicit StatusWriter(Sink sink, size_t queue_bytes = kQueueBytes);
  // Stops the queue's thread once the queue is written out: only tests,
  // whose descriptor is still read, get here.
  ~StatusWriter();
  StatusWriter(const StatusWriter&) = delete;
  StatusWriter& operator=(const StatusWriter&) = delete;

  void WriteLine(std::string_view keyword, std::initializer_list<std::string_view> args = {});
  // A LOG line: Tor writes the message into its own log and hands it to
  // controllers, which is how an operator learns why something failed.
  void WriteLog(LogSeverity severity, std::string_view message);
  // Text that is not a status line (the version line), written the same way.
  void WriteText(std::string_view text);

  // Lines written from now on go through the queue.
  void StartQueue();
  // Waits at most `limit` for the queue to be written out; true when it is.
  bool Flush(std::chrono::milliseconds limit);

 private:
  void WriterLoop();
  void Put(std::string_view lines);

  int fd_;
  Sink sink_;
  size_t queue_limit_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool queued_ = false;  // StartQueue has run
  bool stopping_ = false;
  bool writing_ = false;  // the thread holds lines it has taken off the queue
  std::string queue_;     // whole lines, in order
  uint64_t dropped_ = 0;
  std::thread writer_;
};

// Keeps a retrying Tor from flooding its own log with one failure: per key
// (a transport and a kind of failure), at most one message per interval.
// The first message after a quiet spell carries the count of the ones held
// back, as " (k similar suppressed)". Safe to use from any thread.
class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogLimiter(Clock::duration interval) : interval_(interval) {}

  // The text to send now, or none when the message is held back.
  std::optional<std::string> Admit(const std::string& key, std::string_view message,
                                   Clock::time_point now = Clock::now());

 private:
  struct Slot {
    Clock::time_point last;
    uint64_t suppressed = 0;
  };
  Clock::duration interval_;
  std::mutex mu_;
  std::unordered_map<std::string, Slot> slots_;
};

// The comma-separated items of a TOR_PT_* value, in order, empty ones kept
// ("a,,b" gives "a", "", "b").
std::vector<std::string> SplitCommas(const std::string& s);

// Writes "ENV-ERROR msg" and returns an error whose text is msg.
Error PtEnvError(StatusWriter& out, const std::string& msg);

// A required variable. When it is unset or empty: writes the status line
// "ENV-ERROR no <name> environment variable" and returns an error whose text
// is that whole line, keyword included, which is what the fatal write of a
// failed set-up prints.
Result<std::string> GetenvRequired(const Env& env, StatusWriter& out, const char* name);

// The mode: true for client (TOR_PT_CLIENT_TRANSPORTS), false for server
// (TOR_PT_SERVER_TRANSPORTS). Both set: an ENV-ERROR line and its error.
// Neither: "not launched as a managed transport", nothing written.
Result<bool> PtIsClient(const Env& env, StatusWriter& out);

// TOR_PT_EXIT_ON_STDIN_CLOSE is exactly "1".
bool PtShouldExitOnStdinClose(const Env& env);

// Creates the state directory named by TOR_PT_STATE_LOCATION, every missing
// element with permissions 0700, and returns its path lexically cleaned.
// Errors: the GetenvRequired error (an ENV-ERROR line is written), or
// "mkdir <path>: <system error text>" (nothing is written).
Result<std::string> MakeStateDir(const Env& env, StatusWriter& out);

// The SMETHOD ARGS: value: key=value pairs, keys ascending, '\', '=' and ','
// escaped with '\', joined by ','.
std::string EncodeSmethodArgs(const Args& args);

}  // namespace vp::pt
