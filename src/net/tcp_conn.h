// A TCP connection.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <string>

#include "net/conn.h"
#include "net/detail/tcp_conn.h"

namespace vp::net {

// Maps an Asio/system error of operation `op` into the program's Error.
Error NetError(const boost::system::error_code& ec, std::string_view op, std::string_view local,
               std::string_view remote);

class TcpConn final : public Conn, public std::enable_shared_from_this<TcpConn> {
 public:
  // Takes a connected socket. Sets TCP_NODELAY.
  static std::shared_ptr<TcpConn> Make(asio::ip::tcp::socket socket);
  // The same with the ends a caller already knows (an accept reports the
  // peer; a listener knows its own address); an absent one is asked of the
  // socket.
  static std::shared_ptr<TcpConn> Make(asio::ip::tcp::socket socket,
                                       const std::optional<asio::ip::tcp::endpoint>& local,
                                       const std::optional<asio::ip::tcp::endpoint>& remote);

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  void Close() override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  Result<void> SetDeadline(TimePoint t) override;
  Result<void> SetReadDeadline(TimePoint t) override;
  Result<void> SetWriteDeadline(TimePoint t) override;
  // The socket's own: a copy per connection would cost as much again.
  asio::any_io_executor Executor() const override {
    return const_cast<asio::ip::tcp::socket&>(socket_).get_executor();
  }
  asio::awaitable<Result<void>> WaitReadable() override;
  bool ReadableOrNotify(ReadyHandler ready) override;
  // One receive or send, within the inline budget (detail/tcp_conn.h);
  // TryRead also reports every failure a Read would (end of stream, a
  // deadline, Close).
  std::optional<Result<size_t>> TryRead(std::span<uint8_t> buf) override;
  std::optional<Result<size_t>> TryWrite(std::span<const uint8_t> buf) override;
  void CancelRead() override;
  bool ReadEnded() override;

  explicit TcpConn(asio::ip::tcp::socket socket);
  TcpConn(asio::ip::tcp::socket socket, const std::optional<asio::ip::tcp::endpoint>& local,
          const std::optional<asio::ip::tcp::endpoint>& remote);
  ~TcpConn() override;

 private:
  // One direction's deadline: a timer that, when it fires while an
  // operation of this direction is pending, cancels just that operation.
  // The timer exists only while a deadline is set: most connections have
  // one during their handshake only, and an idle tunnel holds none.
  struct Direction {
    std::unique_ptr<asio::steady_timer> timer;
    asio::cancellation_signal signal;
    TimePoint deadline{};
    // Operations of this direction under way. A read that CancelRead has
    // ended may still be completing when the next one starts.
    int pending = 0;
    // Set by CancelRead for the pending read it ends.
    bool canceled = false;
    // Operations left before one must go through the reactor again.
    int inline_left = detail::kTcpInlineBudget;

    bool Expired() const { return deadline != kNoDeadline && Clock::now() >= deadline; }
  };

  Result<void> SetDeadline(Direction& d, TimePoint t);
  // `cause` as the failure of this connection's `op` ("read", "write").
  Error OpError(std::string_view op, const Error& cause) const;
  // The same for a failure Asio reported.
  Error OpError(std::string_view op, const boost::system::error_code& ec) const;
  // What an aborted read reports: Close, its deadline, or CancelRead.
  Error AbortedRead(const boost::system::error_code& ec);
  // The readiness checks WaitReadable and ReadableOrNotify share: what is
  // known without the reactor (nothing yet: std::nullopt), and what a peek
  // (or, not `peeked`, a readiness wait) through the reactor that ended
  // with `ec` means.
  std::optional<Result<void>> ReadableNow();
  Result<void> AfterPeek(const boost::system::error_code& ec, bool peeked);
  // Peeks one byte into peeked_ through the reactor, cancellable as a read.
  template <typename Token>
  auto AsyncPeek(Token&& token);

  asio::ip::tcp::socket socket_;
  std::string local_, remote_;
  Direction rd_, wr_;
  bool closed_ = false;
  // End of stream is remembered: Asio's edge-triggered reactor may not wake
  // a second read of a socket that has already reported it.
  bool eof_ = false;
  // So is a reset or any other failure of the stream: after ECONNRESET the
  // reactor may never report the socket readable again, and a later read
  // (such as the one that waits out a failed handshake's close delay) would
  // hold the descriptor until its deadline.
  boost::system::error_code read_failure_;
  // What the last read or peek says of the bytes in the socket: a read
  // that filled its buffer or a peek that found a byte left more behind; a
  // read that did not fill its buffer took everything there was.
  enum class Backlog { kUnknown, kMore, kDrained };
  Backlog backlog_ = Backlog::kUnknown;
  // Where a peek puts its byte (it stays in the socket).
  uint8_t peeked_ = 0;
  // Whether a Write has had to wait for room, which leaves the socket
  // registered for writability with the reactor for good. Accepted sockets
  // start without, and so do dialed ones (dialer.cc): a readiness wait for
  // a drained socket re-arms the descriptor, and would then report it
  // writable at every re-arm.
  bool writes_waited_ = false;
};

}  // namespace vp::net
