// The termination monitor: every reason to stop, gathered for the main task.
//
// The main task (the coroutine the entry point runs on the main io_context)
// is the only one that waits. Everything else reports by posting to that
// io_context: the signal_set's handler, the stdin watcher's thread, the
// parent watcher's timer and every connection handler. Posting takes the
// place of an unbuffered hand-over: a report is never lost, and it is taken
// in order the next time the main task is inside wait(). A signal that
// arrives while the main task is elsewhere (start-up, closing listeners)
// waits for the next wait() the same way.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>

namespace vp::runtime {

namespace asio = boost::asio;

class TermMonitor {
 public:
  // Records the parent pid, takes over SIGINT and SIGTERM, and starts the
  // stdin watcher (`exit_on_stdin_close`, Tor's TOR_PT_EXIT_ON_STDIN_CLOSE=1)
  // or the parent-pid watcher (one check a second, the first at once). `stdin_open` false means the
  // process was started with descriptor 0 closed: the stdin watcher then
  // reports the read failure at once instead of reading whatever file later
  // took that number. `watch_parent` false starts neither watcher: a program
  // run on its own, not by Tor, ends on signals only.
  //
  // Meant to live until the process ends: the stdin watcher is a detached
  // thread blocked in read(2) and cannot be recalled.
  explicit TermMonitor(asio::io_context& main, bool exit_on_stdin_close = false,
                       bool stdin_open = true, bool watch_parent = true);
  ~TermMonitor();
  TermMonitor(const TermMonitor&) = delete;
  TermMonitor& operator=(const TermMonitor&) = delete;

  // Safe from any thread: the report is handed to the main task.
  void OnHandlerStart();
  void OnHandlerFinish();

  // Main task only. Returns the signal number (SIGINT or SIGTERM) that ended
  // the wait, or 0 when term_on_no_handlers and a report left the count at zero.
  // The watchers deliver SIGTERM.
  asio::awaitable<int> Wait(bool term_on_no_handlers);

  // The count of running handlers as of the last report taken (main task).
  int NumHandlers() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace vp::runtime
