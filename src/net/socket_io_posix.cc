#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/socket_io.h"

namespace vp::net {

void PrepareForNowCalls(boost::asio::ip::tcp::socket&) {
  // MSG_DONTWAIT makes each call non-blocking by itself.
}

ssize_t RecvNow(SocketHandle s, std::span<uint8_t> buf, Peek peek) {
  ssize_t n;
  do {
    n = ::recv(s, buf.data(), buf.size(), (peek == Peek::kYes ? MSG_PEEK : 0) | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t SendNow(SocketHandle s, std::span<const uint8_t> buf) {
  ssize_t n;
  do {
    n = ::send(s, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool SharePort(SocketHandle s, bool on) {
#ifdef __linux__
  const int value = on ? 1 : 0;
  return ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &value, sizeof value) == 0;
#else
  // Elsewhere a shared port does not spread connections among its sockets.
  (void)s;
  (void)on;
  return false;
#endif
}

void CloseSocket(SocketHandle s) {
  ::close(s);
}

int LastSocketError() {
  return errno;
}

bool WouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

boost::system::error_code RegisterAfresh(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return ec;
  const int fd = socket.release(ec);
  if (!ec) socket.assign(protocol, fd, ec);
  if (ec && fd >= 0 && !socket.is_open()) ::close(fd);
  return ec;
}

}  // namespace vp::net
