// A socket's own calls, made without the reactor: a receive or send that
// returns at once with what the kernel has, for the fast path where a
// connection reads or writes inline before it waits; and the reactor
// registration of a dialled socket started afresh.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <optional>
#include <span>

namespace vp::net {

using SocketHandle = boost::asio::ip::tcp::socket::native_handle_type;

enum class Peek { kNo, kYes };

// Makes RecvNow and SendNow on `socket` return instead of blocking.
void PrepareForNowCalls(boost::asio::ip::tcp::socket& socket);

// The count, or -1 with LastSocketError() set (WouldBlock when the socket
// must be waited for). A send to a peer that is gone fails; it raises no
// signal.
ssize_t RecvNow(SocketHandle s, std::span<uint8_t> buf, Peek peek = Peek::kNo);
ssize_t SendNow(SocketHandle s, std::span<const uint8_t> buf);

// The system error code of the last failed call above, in the system
// category of Asio's error codes.
int LastSocketError();
bool WouldBlock(int err);

// Lets (on) or stops letting (off) other sockets of this user bind the
// port that socket `s` binds, where the system then spreads the incoming
// connections among them (SO_REUSEPORT on Linux). False where it cannot.
bool SharePort(SocketHandle s, bool on);

// Closes a socket that no Asio object holds.
void CloseSocket(SocketHandle s);

// A connect started without the reactor: the socket opened non-blocking,
// bound to `from` (any port) when one is given, and connecting to `to`.
// On loopback the connection is usually made by the time connect returns,
// and then it is handed to the reactor once, with nothing to wait for.
struct StartedConnect {
  SocketHandle handle;  // open unless `error`
  bool made = false;    // else still connecting: wait for writability
  int error = 0;        // a system error code, from `call`
  const char* call = "connect";
};
// Nothing where the system's sockets are better left to Asio to connect.
std::optional<StartedConnect> StartConnect(const boost::asio::ip::tcp::endpoint& to,
                                           const std::optional<boost::asio::ip::address>& from);
// The outcome of a connect that was waited for: 0, or its system error code.
int ConnectOutcome(SocketHandle s);

// After a connect, registers the socket with the reactor as an accepted one
// would be (a reactor keeps a socket registered for what it has once waited
// for). The socket is closed when that fails.
boost::system::error_code RegisterAfresh(boost::asio::ip::tcp::socket& socket,
                                         const boost::asio::ip::tcp& protocol);

}  // namespace vp::net
