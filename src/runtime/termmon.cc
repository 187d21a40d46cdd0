#include "runtime/termmon.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <deque>
#include <optional>
#include <thread>

#include "common/log/log.h"
#include "runtime/parent_process.h"
#include "runtime/stdin_reader.h"
#include "runtime/stop_events.h"

namespace vp::runtime {

namespace {

// One report for the main task: a signal value, or (0) a handler's end that
// left the count at zero.
struct Event {
  int signal = 0;
};

}  // namespace

struct TermMonitor::State : std::enable_shared_from_this<State> {
  explicit State(asio::io_context& c) : ctx(c), wake(c), ppid_timer(c) {}

  asio::io_context& ctx;
  std::optional<StopEvents> stops;
  asio::steady_timer wake;  // cancelled to wake a waiting main task
  asio::steady_timer ppid_timer;
  // Touched only on the main io_context.
  std::deque<Event> queue;
  bool stopped = false;
  // The count itself is kept here, not in the reports: a handler's start or
  // end costs the main task nothing unless it may have to act on it. Only
  // an end that leaves no handler running can end a wait, and none can
  // while the main task waits for signals alone: that wait would take the
  // report and ignore it, so it is not even sent.
  std::atomic<int> num_handlers{0};
  std::atomic<bool> in_signal_wait{false};
  ParentProcess parent;

  // Any thread.
  void Post(Event e) {
    asio::post(ctx, [self = shared_from_this(), e] {
      self->queue.push_back(e);
      self->wake.cancel();
    });
  }

  void ArmSignals() {
    stops.emplace(ctx, [weak = weak_from_this()](int sig) {
      auto self = weak.lock();
      if (!self || self->stopped) return;
      self->queue.push_back(Event{sig});
      self->wake.cancel();
    });
  }

  void CheckParent() {
    if (stopped) return;
    const long long now = parent.Current();
    if (now != parent.Pid()) {
      common::log::Noticef("Parent pid changed: %d (was %d)", static_cast<int>(now),
                           static_cast<int>(parent.Pid()));
      queue.push_back(Event{SIGTERM});
      wake.cancel();
      return;
    }
    ppid_timer.expires_after(std::chrono::seconds(1));
    ppid_timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->CheckParent();
    });
  }

  static void WatchStdin(std::shared_ptr<State> self, StdinAtStart stdin_at_start) {
    std::optional<Error> failure;
    if (stdin_at_start == StdinAtStart::kClosed) {
      failure = Error("read /dev/stdin: " + Error::FromErrno(EBADF).Message());
    } else {
      char buf[4096];
      for (;;) {
        auto n = ReadStdin(buf);
        if (n && *n > 0) continue;  // whatever Tor writes is ignored
        if (n) break;
        failure = Error("read /dev/stdin: " + n.error().Message());
        break;
      }
    }
    // Tor closing its end is the usual way to be told to stop: say so
    // rather than print an absent error.
    common::log::Noticef("Stdin is closed or unreadable: %s",
                         failure ? failure->Message() : std::string("end of file (Tor closed it)"));
    self->Post(Event{SIGTERM});
  }
};

TermMonitor::TermMonitor(asio::io_context& main, ParentWatch watch, StdinAtStart stdin_at_start)
    : s_(std::make_shared<State>(main)) {
  s_->ArmSignals();
  switch (watch) {
    case ParentWatch::kStdin:
      std::thread(&State::WatchStdin, s_, stdin_at_start).detach();
      break;
    case ParentWatch::kParentPid:
      asio::post(main, [s = s_] { s->CheckParent(); });
      break;
    case ParentWatch::kNone:
      break;
  }
}

TermMonitor::~TermMonitor() {
  s_->stopped = true;
  s_->stops.reset();
  s_->ppid_timer.cancel();
  s_->wake.cancel();
}

void TermMonitor::OnHandlerStart() {
  s_->num_handlers.fetch_add(1);
}

void TermMonitor::OnHandlerFinish() {
  if (s_->num_handlers.fetch_sub(1) == 1 && !s_->in_signal_wait.load()) s_->Post(Event{0});
}

int TermMonitor::NumHandlers() const {
  return s_->num_handlers.load();
}

asio::awaitable<int> TermMonitor::Wait(Until until) {
  std::shared_ptr<State> s = s_;
  // Cleared before the wait ends: an end reported after that is sent.
  s->in_signal_wait = until == Until::kSignal;
  for (;;) {
    while (!s->queue.empty()) {
      Event e = s->queue.front();
      s->queue.pop_front();
      if (e.signal != 0) {
        s->in_signal_wait = false;
        co_return e.signal;
      }
      if (until == Until::kSignalOrNoHandlers && s->num_handlers == 0) co_return 0;
    }
    s->wake.expires_at(asio::steady_timer::time_point::max());
    co_await s->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace vp::runtime
