#include <winsock2.h>

#include "net/socket_io.h"

namespace vp::net {

void PrepareForNowCalls(boost::asio::ip::tcp::socket& socket) {
  // Winsock has no per-call MSG_DONTWAIT; the socket itself is made
  // non-blocking (Asio's overlapped operations do not mind).
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
}

ssize_t RecvNow(SocketHandle s, std::span<uint8_t> buf, Peek peek) {
  const int n = ::recv(s, reinterpret_cast<char*>(buf.data()),
                       static_cast<int>(std::min<size_t>(buf.size(), 1u << 30)),
                       peek == Peek::kYes ? MSG_PEEK : 0);
  return n == SOCKET_ERROR ? -1 : n;
}

ssize_t SendNow(SocketHandle s, std::span<const uint8_t> buf) {
  const int n = ::send(s, reinterpret_cast<const char*>(buf.data()),
                       static_cast<int>(std::min<size_t>(buf.size(), 1u << 30)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

bool SharePort(SocketHandle, bool) {
  // Winsock's nearest option lets any socket take over the port.
  return false;
}

void CloseSocket(SocketHandle s) {
  ::closesocket(s);
}

std::optional<StartedConnect> StartConnect(const boost::asio::ip::tcp::endpoint&,
                                           const std::optional<boost::asio::ip::address>&) {
  // A socket on a completion port connects through ConnectEx, as Asio does.
  return std::nullopt;
}

int ConnectOutcome(SocketHandle) {
  return 0;
}

int LastSocketError() {
  return ::WSAGetLastError();
}

bool WouldBlock(int err) {
  return err == WSAEWOULDBLOCK;
}

boost::system::error_code RegisterAfresh(boost::asio::ip::tcp::socket&,
                                         const boost::asio::ip::tcp&) {
  // The completion port has no per-socket wait registration to renew.
  return {};
}

}  // namespace vp::net
