// Log rotation: SIGHUP reopens the log file.
//
// Rotation renames vesperproxy.log and sends SIGHUP; the program then writes
// to a new file of the same name. Without this the signal's default action
// would end the process, and Tor would restart it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>

namespace vp::runtime {

// From now on every SIGHUP, on `main`, reopens the log (common/log Reopen);
// a failure is logged to the file still open; `also` then runs (to reopen
// an embedded client's or bridge's log too). Call once, early: before it,
// SIGHUP ends the process.
void ReopenLogOnHangup(boost::asio::io_context& main, std::function<void()> also = nullptr);

}  // namespace vp::runtime
