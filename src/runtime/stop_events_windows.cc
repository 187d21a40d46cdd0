#include <windows.h>

#include <boost/asio/post.hpp>
#include <csignal>
#include <mutex>

#include "runtime/stop_events.h"

namespace vp::runtime {

struct StopEvents::State {
  boost::asio::io_context* main;
  std::function<void(int)> on_stop;
  bool stopped = false;
};

namespace {

// The console calls its handlers on a thread of its own.
std::mutex handler_mu;
std::shared_ptr<StopEvents::State>* current = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  std::shared_ptr<StopEvents::State> s;
  {
    std::lock_guard lock(handler_mu);
    if (current != nullptr) s = *current;
  }
  if (!s) return FALSE;
  const int sig = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
  boost::asio::post(*s->main, [s, sig] {
    if (!s->stopped) s->on_stop(sig);
  });
  // For close, log-off and shut-down the system ends the process as soon as
  // the handler returns: give the main task its few seconds to close first
  // (it ends the process itself when done).
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    ::Sleep(4000);
  }
  return TRUE;
}

}  // namespace

StopEvents::StopEvents(boost::asio::io_context& main, std::function<void(int)> on_stop)
    : s_(std::make_shared<State>(State{&main, std::move(on_stop)})) {
  std::lock_guard lock(handler_mu);
  delete current;
  current = new std::shared_ptr<State>(s_);
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

StopEvents::~StopEvents() {
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  std::lock_guard lock(handler_mu);
  s_->stopped = true;
  delete current;
  current = nullptr;
}

}  // namespace vp::runtime
