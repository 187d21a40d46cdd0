// The requests to stop the process that the system delivers: SIGINT and
// SIGTERM on POSIX; on Windows the console's Ctrl-C (as SIGINT) and
// Ctrl-Break, close, log-off and shut-down (as SIGTERM).
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>

namespace vp::runtime {

class StopEvents {
 public:
  // From now on each request calls `on_stop` with its signal number, on
  // `main`.
  StopEvents(boost::asio::io_context& main, std::function<void(int)> on_stop);
  // No call after this.
  ~StopEvents();
  StopEvents(const StopEvents&) = delete;
  StopEvents& operator=(const StopEvents&) = delete;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace vp::runtime
