// The process logger and the address scrubbers.
//
// One process-wide logger: standard error until Init, then the log file or a
// sink that drops everything. Each line is the local date and time
// (YYYY/MM/DD HH:MM:SS), a space, the level tag and the message, written in
// one piece under a lock.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/format.h"

namespace vp::common::log {

enum Level : int { kLevelError = 1, kLevelWarn = 2, kLevelInfo = 3, kLevelDebug = 4 };

// "ERROR", "WARN", "INFO" or "DEBUG", in any case; otherwise
// "invalid log level '%s'" and the level is unchanged.
Result<void> SetLogLevel(std::string_view level);

// Where the log goes.
enum class Output { kNone, kFile };
// What is taken out of logged messages: client and bridge addresses, or
// nothing (unsafe logging, for debugging).
enum class Scrub { kAddresses, kNothing };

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
