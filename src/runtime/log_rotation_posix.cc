#include <boost/asio/signal_set.hpp>
#include <csignal>

#include "common/log/log.h"
#include "runtime/log_rotation.h"

namespace vp::runtime {

namespace {

void AwaitHangup(boost::asio::signal_set& hangup, const std::function<void()>& also) {
  hangup.async_wait([&hangup, &also](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (auto r = common::log::Reopen(); !r) {
      common::log::Errorf("failed to reopen the log file: %s", r.error());
    }
    if (also) also();
    AwaitHangup(hangup, also);
  });
}

}  // namespace

void ReopenLogOnHangup(boost::asio::io_context& main, std::function<void()> also) {
  // Never destroyed, like the termination monitor: the process ends by
  // _Exit while it is armed.
  auto* hangup = new boost::asio::signal_set(main, SIGHUP);
  AwaitHangup(*hangup, *new std::function<void()>(std::move(also)));
}

}  // namespace vp::runtime
