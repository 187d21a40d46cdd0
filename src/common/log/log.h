// The logger and the address scrubbers.
//
// A Sink is one destination with its own level, switch, scrubbing and rate
// limits: a file, a callback, or both. Each thread logs to the sink installed
// on it (SinkScope), or else to the process's own: standard error until Init,
// then the log file or nothing. A program has the process's sink; each
// embedded client or bridge has a sink of its own, installed on every thread
// it runs, so that two of them in one process never share a line. Each file
// line is the local date and time (YYYY/MM/DD HH:MM:SS), a space, the level
// tag and the message, written in one piece under a lock; a callback gets the
// tag and the message.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "core/error.h"
#include "core/format.h"

namespace vp::common::log {

enum Level : int { kLevelError = 1, kLevelWarn = 2, kLevelInfo = 3, kLevelDebug = 4 };

// Where the log goes.
enum class Output { kNone, kFile };
// What is taken out of logged messages: client and bridge addresses, or
// nothing (unsafe logging, for debugging).
enum class Scrub { kAddresses, kNothing };

// The level a line asks for, as Write takes it; 0 is the notice level, which
// every level lets through.
using LineFn = std::function<void(int min_level, std::string_view line)>;

class Sink {
 public:
  // Writes to `fd` (the process's sink: standard error) until Init; -1 drops.
  explicit Sink(int fd = -1);
  // Joins the rate limiter's thread; a count still held back is written.
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  Result<void> SetLevel(std::string_view level);
  Result<void> Init(Output output, const std::string& log_file_path, Scrub scrub);
  Result<void> Reopen();
  // Every line the level lets through, whether or not the file is open.
  void SetCallback(LineFn fn);

  bool Enabled() const { return enabled_; }
  bool Unsafe() const { return unsafe_; }
  int Level() const { return level_; }

  void Write(std::string_view tag, int min_level, const std::string& message);
  // The message untagged, whatever the level or switch.
  void WriteFatal(const std::string& message);
  bool Admit(int min_level, std::string_view source, std::string_view what);

 private:
  struct Kind {
    std::string label;
    int level = 0;
    std::chrono::steady_clock::time_point started;
    int written = 0;
    uint64_t suppressed = 0;
  };
  bool Writes(int min_level) const;
  void WriteLine(std::string_view tag, int min_level, std::string_view message);
  bool FlushExpired(std::chrono::steady_clock::time_point now);
  void FlusherLoop();

  std::mutex mu_;
  int fd_;
  std::string path_;  // the log file's, once Init has opened it
  LineFn fn_;
  std::atomic<int> level_{kLevelInfo};
  std::atomic<bool> enabled_{false};
  std::atomic<bool> unsafe_{false};
  std::atomic<bool> has_fn_{false};

  std::mutex limits_mu_;
  // Keyed by level, source and format: a fixed set, as the formats are.
  std::map<std::tuple<int, std::string, std::string>, Kind, std::less<>> kinds_;
  // Some kind holds a count not yet written; the flusher then wakes each
  // interval, so that a count goes out even when its flood has stopped.
  bool pending_ = false;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread flusher_;
};

// The sink of the calling thread: the one installed, or the process's.
Sink& Current();

// Installs `sink` on the calling thread for the scope's life, and the one
// before it again afterwards.
class SinkScope {
 public:
  explicit SinkScope(Sink* sink);
  ~SinkScope();
  SinkScope(const SinkScope&) = delete;
  SinkScope& operator=(const SinkScope&) = delete;

 private:
  Sink* previous_;
};

// Installs `sink` on the calling thread for the rest of its life, which the
// sink must outlast.
void InstallOnThread(Sink* sink);

// The functions below act on Current().

// "ERROR", "WARN", "INFO" or "DEBUG", in any case; otherwise
// "invalid log level '%s'" and the level is unchanged.
Result<void> SetLogLevel(std::string_view level);

// Opens the log file (append, created 0600) for kFile; with kNone drops
// everything from now on. On failure nothing changes.
Result<void> Init(Output output, const std::string& log_file_path, Scrub scrub);

// Opens the log file again by its path and writes there from now on, so
// that a log renamed away (log rotation) is followed by a new file. Nothing
// happens when logging is off. On failure the old file stays in use.
Result<void> Reopen();

bool Enabled();
bool Unsafe();
int CurrentLevel();

// Writes one line "<date> <tag><message>" when the level allows it.
void Write(std::string_view tag, int min_level, const std::string& message);

template <typename... A>
void Noticef(std::string_view fmt, const A&... a) {
  Write("[NOTICE]: ", 0, Sprintf(fmt, a...));
}
template <typename... A>
void Errorf(std::string_view fmt, const A&... a) {
  Write("[ERROR]: ", kLevelError, Sprintf(fmt, a...));
}
template <typename... A>
void Warnf(std::string_view fmt, const A&... a) {
  Write("[WARN]: ", kLevelWarn, Sprintf(fmt, a...));
}
template <typename... A>
void Infof(std::string_view fmt, const A&... a) {
  Write("[INFO]: ", kLevelInfo, Sprintf(fmt, a...));
}

// Lines a remote peer can cause (one per failed handshake, probe or SOCKS
// error) are limited per kind: at most kLinesPerKind a second. The rest
// are counted, and once their second is over one line says how many were
// held back: "<source> - <what>: suppressed N similar messages", at the
// level of the lines it stands for. A count is written by the next limited
// line of any kind after its second, so a flood that stops leaves its count
// until the next such line.
inline constexpr int kLinesPerKind = 5;
inline constexpr std::chrono::seconds kLimitInterval{1};

// Whether a line of this kind at `min_level` is to be written now. `source`
// (a transport's name, or the program's) and `what` (the message's format)
// together are the kind; the format up to its first ':' or '%' names the
// kind in the count's line.
bool Admit(int min_level, std::string_view source, std::string_view what);

// The fatal write: the message, untagged, to the current destination whatever
// the level or switch; then the process ends with status 1.
[[noreturn]] void Fatal(const std::string& message);
// The same, with a second line after the message that says what to do.
[[noreturn]] void Fatal(const std::string& message, const std::string& advice);

// "[scrubbed]:port", or "[scrubbed]" when no port can be split off; the
// input unchanged with unsafe logging.
std::string ElideAddr(std::string_view addr);
// An error's message with network addresses removed.
std::string ElideError(const Error& err);

}  // namespace vp::common::log
