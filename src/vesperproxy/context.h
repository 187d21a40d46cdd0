// What the entry point builds once and every set-up and handler reads: the
// runtime's context (main executor, termination monitor, worker pool), the
// parsed options, the state directory and the status-line writer. It lives
// until the process ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <string>

#include "pt/pt.h"
#include "runtime/context.h"
#include "transports/registry.h"
#include "vesperproxy/stats.h"

namespace vp::vesperproxy {

// The command line, once parsed.
struct Options {
  bool show_version = false;
  std::string log_level = "ERROR";
  bool enable_logging = false;
  bool unsafe_logging = false;
  transports::TransportOptions transports;
  std::string metrics_addr;       // empty: no metrics endpoint
  bool allow_core_dumps = false;  // debugging only: the process stays dumpable
  bool no_sandbox = false;        // no Landlock, no seccomp filter
};

struct Context : runtime::Context {
  Options options;
  std::string state_dir;
  pt::StatusWriter* status = nullptr;
  // The bridge's figures per transport; null in tests that do not look.
  StatsRegistry* stats = nullptr;
  // How often the bridge sends Tor its STATUS summary.
  std::chrono::seconds status_interval{60};
};

}  // namespace vp::vesperproxy
