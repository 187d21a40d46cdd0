// What the entry point builds once and every set-up and handler reads: the
// parsed options, the state directory, the termination monitor, the worker
// pool and the status-line writer. It lives until the process ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <string>

#include "net/io_pool.h"
#include "net/tcp.h"
#include "pt/pt.h"
#include "transports/registry.h"
#include "vesperproxy/stats.h"
#include "vesperproxy/termmon.h"

namespace vp::vesperproxy {

// The command line, once parsed.
struct Options {
  bool show_version = false;
  std::string log_level = "ERROR";
  bool enable_logging = false;
  bool unsafe_logging = false;
  transports::TransportOptions transports;
  std::string metrics_addr;  // empty: no metrics endpoint
};

struct Context {
  Options options;
  std::string state_dir;
  // The main io_context's executor: accepting tasks run there, and the
  // monitor takes its reports there.
  boost::asio::any_io_executor main;
  // Null in tests that run handlers without a monitor.
  TermMonitor* term_mon = nullptr;
  // Null in tests: accepted connections then stay on the accepting executor.
  net::IoPool* pool = nullptr;
  pt::StatusWriter* status = nullptr;
  // The bridge's figures per transport; null in tests that do not look.
  StatsRegistry* stats = nullptr;
  // How often the bridge sends Tor its STATUS summary.
  std::chrono::seconds status_interval{60};

  // Where a listener places the connections it accepts.
  net::ExecutorPicker Picker() const { return pool ? pool->Picker() : nullptr; }
};

}  // namespace vp::vesperproxy
