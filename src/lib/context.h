// What a client or bridge builds once and every set-up and handler reads:
// the runtime's context (main executor, handler count, worker pool), the
// options, the transports, the state directory and the status-line writer.
// It outlives every listener and handler.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "lib/stats.h"
#include "pt/pt.h"
#include "runtime/context.h"
#include "runtime/serve.h"
#include "transports/registry.h"

namespace vp::lib {

struct Context : runtime::Context {
  // What names the log lines that are not about one transport.
  std::string program = "vesperproxy";
  std::string metrics_addr;  // empty: no metrics endpoint
  const transports::Registry* registry = nullptr;
  std::string state_dir;
  pt::StatusWriter* status = nullptr;
  // The bridge's figures per transport; null in tests that do not look.
  StatsRegistry* stats = nullptr;
  // How often the bridge sends Tor its STATUS summary.
  std::chrono::seconds status_interval{60};
};

// A transport a set-up launched: its name, the port it listens on and, for a
// bridge, the arguments its clients need ("key=value;..." in key order).
struct Method {
  std::string name;
  int port = 0;
  std::string client_args;
};

// A failed start: a code of the C interface and what it was about.
struct StartError {
  int code;
  std::string detail;
};

struct Setup {
  bool launched = false;
  runtime::Listeners listeners;  // in the order opened
  std::vector<Method> methods;
};

}  // namespace vp::lib
