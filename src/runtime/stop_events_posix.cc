#include <boost/asio/signal_set.hpp>
#include <csignal>

#include "runtime/stop_events.h"

namespace vp::runtime {

struct StopEvents::State : std::enable_shared_from_this<State> {
  State(boost::asio::io_context& c, std::function<void(int)> f)
      : signals(c), on_stop(std::move(f)) {}
  boost::asio::signal_set signals;
  std::function<void(int)> on_stop;
  bool stopped = false;

  void Arm() {
    signals.async_wait([self = shared_from_this()](const boost::system::error_code& ec, int sig) {
      if (ec || self->stopped) return;
      self->on_stop(sig);
      self->Arm();
    });
  }
};

StopEvents::StopEvents(boost::asio::io_context& main, std::function<void(int)> on_stop)
    : s_(std::make_shared<State>(main, std::move(on_stop))) {
  s_->signals.add(SIGINT);
  s_->signals.add(SIGTERM);
  s_->Arm();
}

StopEvents::~StopEvents() {
  s_->stopped = true;
  boost::system::error_code ec;
  s_->signals.cancel(ec);
}

}  // namespace vp::runtime
