// A socket's own calls, made without the reactor: a receive or send that
// returns at once with what the kernel has, for the fast path where a
// connection reads or writes inline before it waits; and the reactor
// registration of a dialled socket started afresh.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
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

// After a connect, registers the socket with the reactor as an accepted one
// would be (a reactor keeps a socket registered for what it has once waited
// for). The socket is closed when that fails.
boost::system::error_code RegisterAfresh(boost::asio::ip::tcp::socket& socket);

}  // namespace vp::net
