// The connection interface every layer of the program speaks.
//
// A Conn is a bidirectional byte stream. Read delivers at least one byte or
// fails (end of stream is kErrEof); Write writes all of its bytes or fails.
// Deadlines are absolute; the zero time point clears one; an operation
// pending at or started after its deadline fails with a time-out error.
// Close is idempotent, may be called while a Read or Write is pending, and
// makes the pending call fail at once with kErrClosed.
//
// A connection is pinned to one worker thread: all calls on it, and all the
// coroutines that use it, run on that worker's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"

namespace vp::net {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
inline constexpr TimePoint kNoDeadline{};

class Conn {
 public:
  virtual ~Conn() = default;

  virtual asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) = 0;
  virtual asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) = 0;
  virtual void Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual Result<void> SetDeadline(TimePoint t) = 0;
  virtual Result<void> SetReadDeadline(TimePoint t) = 0;
  virtual Result<void> SetWriteDeadline(TimePoint t) = 0;
  virtual asio::any_io_executor Executor() const = 0;

  // Completes once a Read would not have to wait for the network: bytes are
  // there, or the stream has ended or failed. A caller waits here first so
  // that it holds a read buffer only while there is something to read. The
  // read deadline and Close end the wait as they end a Read; an error here
  // is what the Read would have reported. It may complete early, when a Read
  // then still waits (part of a frame came): Read remains the authority. The
  // default completes at once, right for a connection that cannot tell.
  virtual asio::awaitable<Result<void>> WaitReadable();

  // The same wait for a caller that holds no coroutine while it waits, so
  // that an idle connection costs no coroutine frames either. Returns true
  // when WaitReadable would complete at once (`ready` is then dropped);
  // otherwise arranges for `ready` to be called once, on the connection's
  // executor and never from within this call, with what WaitReadable would
  // have completed with. The default returns true, as WaitReadable's does.
  // Move-only, so that a handler holding a shared pointer and a little more
  // is kept within the function object rather than allocated at every wait.
  using ReadyHandler = std::move_only_function<void(Result<void>)>;
  virtual bool ReadableOrNotify(ReadyHandler ready);

  // Read and Write for a caller that moves bytes without a coroutine while
  // they flow, and takes the coroutine path only once something must wait.
  // Each returns std::nullopt when it would have had to wait and has
  // delivered or taken nothing; the caller then calls Read or Write. The
  // defaults always do, right for a connection without such a path.
  //
  // TryRead otherwise returns what Read would have: at least one byte, or
  // its failure.
  virtual std::optional<Result<size_t>> TryRead(std::span<uint8_t> buf);
  // TryWrite otherwise returns how many bytes from the front of buf it has
  // taken, at least one, or its failure: the caller writes the rest with
  // Write. A connection that took bytes it could not yet send on sends them
  // itself, ahead of anything written after them.
  virtual std::optional<Result<size_t>> TryWrite(std::span<const uint8_t> buf);
  // Completes once what TryWrite took has been sent on, with the failure
  // of that sending if it failed: a caller that ends a stream calls it
  // before Close, which would cut those bytes off. The default completes
  // at once, right for a connection whose TryWrite sends what it takes.
  virtual asio::awaitable<Result<void>> Flush();

  // Ends a pending Read, WaitReadable or ReadableOrNotify wait at once: it
  // fails with ECANCELED ("operation canceled"), or, if the connection
  // closed or its deadline passed meanwhile, with that. A caller that
  // watched a connection while it did something else stops watching so.
  // An ended wait leaves the connection as it was, and the next read takes
  // up the stream where it stood; an ended Read may leave a connection that
  // decodes frames unable to read on, as any failure inside a frame does.
  // Does nothing when no read is pending; the default does nothing at all,
  // right for a connection whose reads never wait on their own.
  virtual void CancelRead() {}
  // Whether a Read would fail at once without delivering a byte, because
  // the stream has ended or failed or the connection is closed; it may look
  // at the stream to tell, without taking anything from it. A connection
  // that cannot tell says no, as does one that may still hold bytes of its
  // own to deliver.
  virtual bool ReadEnded() { return false; }
};

using ConnPtr = std::shared_ptr<Conn>;

// Opens a connection: (network, address) -> connection. A direct TCP dial or
// an upstream proxy's dialer; transports open their sockets only through one.
using DialFunc =
    std::function<asio::awaitable<Result<ConnPtr>>(std::string network, std::string address)>;

// Reads exactly buf.size() bytes; kErrUnexpectedEof if the stream ends inside,
// kErrEof if it ends before the first byte.
asio::awaitable<Result<void>> ReadFull(Conn& c, std::span<uint8_t> buf);

// A connection that forwards everything to an inner one. Transports derive
// from it and override what they change.
class WrappedConn : public Conn {
 public:
  explicit WrappedConn(ConnPtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    return inner_->Read(buf);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    return inner_->Write(buf);
  }
  void Close() override { inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }
  // A transport's pending read waits on its stream's. (ReadEnded is not
  // forwarded: a transport may hold decoded bytes after its stream ends.)
  void CancelRead() override { inner_->CancelRead(); }

  const ConnPtr& Inner() const { return inner_; }

 protected:
  ConnPtr inner_;
};

}  // namespace vp::net
