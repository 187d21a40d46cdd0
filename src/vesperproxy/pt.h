// The host contract with Tor: TOR_PT_* variables and status lines.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/args.h"
#include "core/error.h"

namespace vp::vesperproxy {

// The variable's value; unset and empty both give none.
std::optional<std::string> Getenv(const char* name);

// Writes one status line: the keyword, each argument after one space, a
// newline; in one write, flushed.
void WriteLine(std::string_view keyword, std::initializer_list<std::string_view> args = {});

// Writes "ENV-ERROR msg" and returns an error whose text is msg.
Error ptEnvError(const std::string& msg);

// A required variable, or ENV-ERROR "no %s environment variable" and that error.
Result<std::string> getenvRequired(const char* name);

// The SMETHOD ARGS: value: key=value pairs, keys ascending, '\', '=' and ','
// escaped with '\', joined by ','.
std::string EncodeSmethodArgs(const Args& args);

}  // namespace vp::vesperproxy
