// An in-memory connection pair for connection-level tests.
//
// The two ends are net::Conn objects that keep the connection contract as
// TcpConn does (Read delivers at least one byte or fails, Write writes all or
// fails, Close is idempotent and fails pending calls at once, absolute
// deadlines), and their errors classify as TcpConn's: a deadline is an "i/o
// timeout" operation error that Is(kErrDeadlineExceeded) and Timeout(), a
// closed end fails with kErrClosed, a reset carries ECONNRESET.
//
// Each direction can be told to misbehave, so that a transport's handling
// of a short read, a reset in the middle of a frame or a silent peer can be
// shown without timing luck:
//
//   MemPipeOptions trickle;
//   trickle.to_client.max_chunk = 1;
//   auto [client, server] = MemPipe(ex, trickle);
//
// Both ends run on the executor given; like any connection they are touched
// by that executor's thread only. Nothing here sleeps: a waiting Read or
// Write wakes when the other end acts, when it is closed, or at its deadline.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/conn.h"

namespace vp::testing {

// What one direction does to the bytes written into it. Byte counts start
// when the faults are set (at creation, or by SetFaults).
struct Faults {
  // Every Read delivers at most this many bytes (0: as many as are there).
  size_t max_chunk = 0;
  // After this many bytes have been delivered, the reader's next Read fails
  // with a connection reset; the write that would carry more fails the same
  // way once the bytes up to the limit are in.
  std::optional<size_t> reset_after;
  // After this many bytes have been delivered, the reader sees the end of
  // the stream; bytes written beyond it are accepted and dropped.
  std::optional<size_t> eof_after;
  // Nothing is delivered and no Write completes until the faults change, an
  // end is closed, or a deadline passes.
  bool stall = false;
};

struct MemPipeOptions {
  Faults to_server;  // bytes the client end writes
  Faults to_client;  // bytes the server end writes
  std::string client_addr = "127.0.0.1:50000";
  std::string server_addr = "127.0.0.1:443";
};

class MemConn;
using MemConnPtr = std::shared_ptr<MemConn>;

struct MemConnPair {
  MemConnPtr client;
  MemConnPtr server;
};

// A connected pair on `ex`. (Options are taken by reference and never
// defaulted: g++ 12 destroys an aggregate temporary twice when it shares a
// full expression with a co_await, so keep them in a named variable there.)
MemConnPair MemPipe(boost::asio::any_io_executor ex);
MemConnPair MemPipe(boost::asio::any_io_executor ex, const MemPipeOptions& options);

class MemConn final : public net::Conn, public std::enable_shared_from_this<MemConn> {
 public:
  struct Shared;
  MemConn(std::shared_ptr<Shared> shared, bool is_client);
  ~MemConn() override;

  boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  // Ready when a Read would not wait: bytes are there, or it would fail.
  boost::asio::awaitable<Result<void>> WaitReadable() override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  void Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  Result<void> SetDeadline(net::TimePoint t) override;
  Result<void> SetReadDeadline(net::TimePoint t) override;
  Result<void> SetWriteDeadline(net::TimePoint t) override;
  boost::asio::any_io_executor Executor() const override;

  // Replaces the faults of the direction this end reads from, and restarts
  // its byte count; a waiting Read or Write re-examines them at once.
  void SetReadFaults(const Faults& faults);
  // Bytes written towards this end and not yet read.
  size_t Buffered() const;

 private:
  struct Pipe;
  Pipe& In() const;
  Pipe& Out() const;
  Result<void> SetDirectionDeadline(bool read, net::TimePoint t);
  Error OpError(const char* op, const Error& cause) const;

  std::shared_ptr<Shared> shared_;
  bool is_client_;
};

// Accepts in-memory connections that its Dialer makes: a stand-in for a
// listening bridge that a client factory dials through its DialFunc.
class MemListener {
 public:
  explicit MemListener(boost::asio::any_io_executor ex, std::string addr = "127.0.0.1:443");
  ~MemListener();
  MemListener(const MemListener&) = delete;
  MemListener& operator=(const MemListener&) = delete;

  // The address clients are told to dial (it is only ever a name here).
  const std::string& Addr() const { return addr_; }
  // Waits for the next dialled connection; fails once closed.
  boost::asio::awaitable<Result<net::ConnPtr>> Accept();
  // A DialFunc whose every call makes a new pair with `options` (the
  // addresses are set here) and queues its server end for Accept. It fails
  // with "connection refused" after Close.
  net::DialFunc Dialer() const;
  net::DialFunc Dialer(const MemPipeOptions& options) const;
  // The server ends still alive, oldest first, for scripting faults.
  std::vector<MemConnPtr> Accepted() const;
  void Close();

 private:
  struct State;
  std::string addr_;
  std::shared_ptr<State> state_;
};

}  // namespace vp::testing
