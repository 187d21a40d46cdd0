// The command line of vesper-tunnel: a subcommand (server or client), its
// flags, and optionally a JSON file whose keys mirror the flags.
#pragma once

#include <string>
#include <vector>

#include "core/args.h"

namespace vp::tunnel {

enum class Side { kServer, kClient };

struct Options {
  Side side = Side::kServer;
  std::string transport;
  std::string listen;
  std::string forward;  // server: the fixed TCP target of every stream
  std::string connect;  // client: the server's address (courier_lite: its URL)
  std::string state;
  std::string args;    // client: the server's arguments; server: transport options
  std::string prefix;  // vesper: the bytes (hex) a client sends ahead of its handshake
  std::string proxy;   // client: upstream proxy URI
  bool socks = false;
  bool print_args = false;
  std::string log;
  std::string log_level = "ERROR";
  bool unsafe_logging = false;
  bool allow_core_dumps = false;  // debugging only: the process stays dumpable
  bool no_sandbox = false;        // no Landlock, no seccomp filter
};

// What the command line asks for. kRun carries the options; kHelp and
// kVersion carry the text to print on stdout; kUsageError carries the
// one-line message and the usage, for stderr and exit status 2.
struct ParsedCommand {
  enum class Outcome { kRun, kHelp, kVersion, kUsageError };
  Outcome outcome = Outcome::kRun;
  Options options;
  std::string text;
};

// `args` excludes the program name. Reads the --config file, if any; flags
// given on the command line override the file's keys.
ParsedCommand ParseCommand(const std::vector<std::string>& args);

// The general usage text.
std::string Usage();

}  // namespace vp::tunnel
