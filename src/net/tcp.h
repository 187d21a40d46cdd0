// TCP connections, listeners and the direct dial.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <optional>
#include <string>

#include "net/address.h"
#include "net/conn.h"

namespace vp::net {

// Maps an Asio/system error of operation `op` into the program's Error.
Error NetError(const boost::system::error_code& ec, std::string_view op, std::string_view local,
               std::string_view remote);

class TcpConn final : public Conn, public std::enable_shared_from_this<TcpConn> {
 public:
  // Takes a connected socket. Sets TCP_NODELAY.
  static std::shared_ptr<TcpConn> Make(asio::ip::tcp::socket socket);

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
  // One receive or send, within the inline budget below; TryRead also
  // reports every failure a Read would (end of stream, a deadline, Close).
  std::optional<Result<size_t>> TryRead(std::span<uint8_t> buf) override;
  std::optional<Result<size_t>> TryWrite(std::span<const uint8_t> buf) override;

  asio::ip::tcp::socket& Socket() { return socket_; }

  // One direction's deadline: a timer that, when it fires while an
  // operation of this direction is pending, cancels just that operation.
  // The timer exists only while a deadline is set: most connections have
  // one during their handshake only, and an idle tunnel holds none.
  struct Direction {
    std::unique_ptr<asio::steady_timer> timer;
    asio::cancellation_signal signal;
    TimePoint deadline{};
    bool pending = false;
    // After this many reads or writes in a row that the socket completed at
    // once, with no wait for readiness between them, the next one lets the
    // worker's other handlers and its reactor run first, so that a
    // connection whose peers keep up cannot hold its worker from every
    // other connection and timer on it.
    static constexpr int kInlineBudget = 16;
    // Operations left before one must go through the reactor again.
    int inline_left = kInlineBudget;

    bool Expired() const { return deadline != kNoDeadline && Clock::now() >= deadline; }
  };

  explicit TcpConn(asio::ip::tcp::socket socket);
  ~TcpConn() override;

 private:
  // The wait for a drained socket (tcp.cc).
  class ReadReady;

  Result<void> SetDeadline(Direction& d, TimePoint t);
  // `cause` as the failure of this connection's `op` ("read", "write").
  Error OpError(std::string_view op, const Error& cause) const;
  // The same for a failure Asio reported.
  Error OpError(std::string_view op, const boost::system::error_code& ec) const;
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
  // start without; so do dialed ones where the wait for a drained socket
  // re-arms the descriptor, the one wait this matters to (tcp.cc).
  bool writes_waited_ = false;
  // Made on the first wait for a drained socket, and kept: an interactive
  // connection waits so after nearly every read.
  std::unique_ptr<ReadReady> read_ready_;
};

// Chooses the executor of each accepted connection (IoPool::Picker).
using ExecutorPicker = std::function<asio::any_io_executor()>;

class Listener {
 public:
  // Binds and listens on a numeric endpoint; the acceptor runs on `ex`.
  static Result<std::unique_ptr<Listener>> Listen(asio::any_io_executor ex,
                                                  const asio::ip::tcp::endpoint& ep,
                                                  ExecutorPicker pick = nullptr);

  // Accepts the next connection, placing it on `ex` when one is given, else
  // on the executor the picker chooses, else on the acceptor's own.
  asio::awaitable<Result<ConnPtr>> Accept(std::optional<asio::any_io_executor> ex = std::nullopt);
  void Close();
  bool Closed() const { return closed_; }
  // The bound address, "127.0.0.1:40123".
  std::string Addr() const { return addr_; }
  asio::ip::tcp::endpoint Endpoint() const { return endpoint_; }

  Listener(asio::ip::tcp::acceptor acceptor, ExecutorPicker pick);

 private:
  asio::ip::tcp::acceptor acceptor_;
  ExecutorPicker pick_;
  asio::ip::tcp::endpoint endpoint_;
  std::string addr_;
  bool closed_ = false;
};

// The local addresses outgoing connections start from, one per family;
// none: the system chooses.
struct BindAddrs {
  std::optional<asio::ip::address_v4> v4;
  std::optional<asio::ip::address_v6> v6;
};

// Connects to "host:port" over "tcp", "tcp4" or "tcp6", resolving names
// asynchronously. Errors are "dial" operation errors.
asio::awaitable<Result<ConnPtr>> DialTcp(std::string network, std::string address);
// The same, each attempt bound first (any port) to the address of `local`
// of the target's family, when there is one.
asio::awaitable<Result<ConnPtr>> DialTcp(std::string network, std::string address, BindAddrs local);

// A DialFunc for DialTcp.
DialFunc DirectDialer();
DialFunc DirectDialer(BindAddrs local);

}  // namespace vp::net
