// The termination monitor: every reason to stop, gathered for the main task.
//
// The main task (the coroutine the entry point runs on the main io_context)
// is the only one that waits. Everything else reports by posting to that
// io_context: the signal_set's handler, the stdin watcher's thread, the
// parent watcher's timer, and a connection handler whose end leaves none
// running (the count itself is atomic; see State). Posting takes the place
// of an unbuffered hand-over: a report is never lost, and it is taken in
// order the next time the main task is inside wait(). A signal that arrives
// while the main task is elsewhere (start-up, closing listeners) waits for
// the next wait() the same way.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>

#include "runtime/handler_count.h"

namespace vp::runtime {

namespace asio = boost::asio;

// What tells the monitor that the parent is gone.
enum class ParentWatch {
  kParentPid,  // the parent pid changing: one check a second, the first at once
  kStdin,      // stdin closing (Tor's TOR_PT_EXIT_ON_STDIN_CLOSE=1)
  kNone,       // nothing: a program run on its own, not by Tor, ends on signals only
};

// Whether descriptor 0 was open when the process started.
enum class StdinAtStart { kOpen, kClosed };

// What ends a wait besides a signal.
enum class Until {
  kSignal,
  kSignalOrNoHandlers,  // also a report that leaves no handler running
};

class TermMonitor : public HandlerCount {
 public:
  // Records the parent pid, takes over SIGINT and SIGTERM, and starts the
  // watcher `watch` names. With stdin closed at start the stdin watcher
  // reports the read failure at once instead of reading whatever file later
  // took that number.
  //
  // Meant to live until the process ends: the stdin watcher is a detached
  // thread blocked in read(2) and cannot be recalled.
  explicit TermMonitor(asio::io_context& main, ParentWatch watch = ParentWatch::kParentPid,
                       StdinAtStart stdin_at_start = StdinAtStart::kOpen);
  ~TermMonitor() override;
  TermMonitor(const TermMonitor&) = delete;
  TermMonitor& operator=(const TermMonitor&) = delete;

  // Safe from any thread: the report is handed to the main task.
  void OnHandlerStart() override;
  void OnHandlerFinish() override;

  // Main task only. Returns the signal number (SIGINT or SIGTERM) that ended
  // the wait, or 0 when `until` is kSignalOrNoHandlers and a report left the
  // count at zero. The watchers deliver SIGTERM.
  asio::awaitable<int> Wait(Until until);

  // The count of running handlers (any thread).
  int NumHandlers() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace vp::runtime
