#include <netinet/in.h>
#include <poll.h>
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

std::optional<StartedConnect> StartConnect(const boost::asio::ip::tcp::endpoint& to,
                                           const std::optional<boost::asio::ip::address>& from) {
  auto failed = [](int fd, const char* call) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return StartedConnect{.handle = -1, .error = err, .call = call};
  };
  const int fd = ::socket(to.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(fd, "connect");
  if (from) {
    const boost::asio::ip::tcp::endpoint local(*from, 0);
    if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
      return failed(fd, "bind");
    }
  }
  int r;
  do {
    r = ::connect(fd, to.data(), static_cast<socklen_t>(to.size()));
  } while (r != 0 && errno == EINTR);
  if (r == 0) return StartedConnect{.handle = fd, .made = true};
  if (errno != EINPROGRESS) return failed(fd, "connect");
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  if (::poll(&p, 1, 0) != 1) return StartedConnect{.handle = fd};
  if (const int err = ConnectOutcome(fd); err != 0) {
    ::close(fd);
    return StartedConnect{.handle = -1, .error = err};
  }
  return StartedConnect{.handle = fd, .made = true};
}

int ConnectOutcome(SocketHandle s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

int LastSocketError() {
  return errno;
}

bool WouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

boost::system::error_code RegisterAfresh(boost::asio::ip::tcp::socket& socket,
                                         const boost::asio::ip::tcp& protocol) {
  boost::system::error_code ec;
  const int fd = socket.release(ec);
  if (!ec) socket.assign(protocol, fd, ec);
  if (ec && fd >= 0 && !socket.is_open()) ::close(fd);
  return ec;
}

}  // namespace vp::net
