// The host contract with Tor: TOR_PT_* variables and status lines.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/args.h"
#include "core/error.h"

namespace vp::vesperproxy {

// The variable's value; unset and empty both give none.
std::optional<std::string> Getenv(const char* name);

// Writes one status line: the keyword, each argument after one space, a
// newline; in one write to standard output, flushed (no stdio buffer is
// involved), and never interleaved with another status line.
//
// Tor reads one line per status and plain ASCII: an argument byte that would
// break that (NUL, newline, any byte from 0x80 up) is replaced by '?'. A
// keyword outside [A-Za-z0-9_-] is a bug of the caller and stops the program.
void WriteLine(std::string_view keyword, std::initializer_list<std::string_view> args = {});
// The bytes WriteLine writes.
std::string FormatLine(std::string_view keyword, std::initializer_list<std::string_view> args);

// The comma-separated items of a TOR_PT_* value, in order, empty ones kept
// ("a,,b" gives "a", "", "b").
std::vector<std::string> splitCommas(const std::string& s);

// Writes "ENV-ERROR msg" and returns an error whose text is msg.
Error ptEnvError(const std::string& msg);

// A required variable. When it is unset or empty: writes the status line
// "ENV-ERROR no <name> environment variable" and returns an error whose text
// is that whole line, keyword included, which is what the fatal write of a
// failed set-up prints.
Result<std::string> getenvRequired(const char* name);

// Creates the state directory named by TOR_PT_STATE_LOCATION, every missing
// element with permissions 0700, and returns its path lexically cleaned.
// Errors: the getenvRequired error (an ENV-ERROR line is written), or
// "mkdir <path>: <system error text>" (nothing is written).
Result<std::string> MakeStateDir();

// The SMETHOD ARGS: value: key=value pairs, keys ascending, '\', '=' and ','
// escaped with '\', joined by ','.
std::string EncodeSmethodArgs(const Args& args);

}  // namespace vp::vesperproxy
