// What tests of TcpConn may know of its workings.
#pragma once

namespace vp::net::detail {

// After this many reads or writes in a row that the socket completed at
// once, with no wait for readiness between them, the next one lets the
// worker's other handlers and its reactor run first, so that a connection
// whose peers keep up cannot hold its worker from every other connection
// and timer on it.
inline constexpr int kTcpInlineBudget = 16;

}  // namespace vp::net::detail
