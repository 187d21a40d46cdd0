#include "runtime/log_rotation.h"

namespace vp::runtime {

void ReopenLogOnHangup(boost::asio::io_context&, std::function<void()>) {
  // Windows has no hangup signal, and its log files are rotated by the
  // program that starts this one: the file stays open until the process ends.
}

}  // namespace vp::runtime
