// The termination monitor: every reason to stop, gathered for the main task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>

namespace vp::vesperproxy {

namespace asio = boost::asio;

class termMonitor {
 public:
  // Records the parent pid, takes over SIGINT and SIGTERM, and starts the
  // stdin watcher (TOR_PT_EXIT_ON_STDIN_CLOSE=1) or the parent-pid watcher.
  explicit termMonitor(asio::io_context& main);
  ~termMonitor();

  // Safe from any thread: the report is handed to the main task.
  void onHandlerStart();
  void onHandlerFinish();

  // Main task only. Returns the signal number (SIGINT or SIGTERM) that ended
  // the wait, or 0 when termOnNoHandlers and the count dropped to zero.
  asio::awaitable<int> wait(bool termOnNoHandlers);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The process-wide monitor, set first thing at start-up.
extern termMonitor* termMon;

bool ptShouldExitOnStdinClose();

}  // namespace vp::vesperproxy
