#include "net/tcp_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <utility>

#include "core/system_error.h"
#include "net/address.h"
#include "net/socket_io.h"

namespace vp::net {

using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

Error NetError(const error_code& ec, std::string_view op, std::string_view local,
               std::string_view remote) {
  Error cause = ec == asio::error::operation_aborted ? kErrClosed
                : ec.category() == boost::system::system_category() ||
                        ec.category() == asio::error::get_system_category()
                    ? Error::FromErrno(ErrnoFromSystem(ec.value()))
                    : Error(ec.message());
  return Error::Op(std::string(op), "tcp", std::string(local), std::string(remote), cause);
}

std::shared_ptr<TcpConn> TcpConn::Make(tcp::socket socket) {
  return std::make_shared<TcpConn>(std::move(socket));
}

std::shared_ptr<TcpConn> TcpConn::Make(tcp::socket socket,
                                       const std::optional<tcp::endpoint>& local,
                                       const std::optional<tcp::endpoint>& remote) {
  return std::make_shared<TcpConn>(std::move(socket), local, remote);
}

TcpConn::TcpConn(tcp::socket socket) : TcpConn(std::move(socket), std::nullopt, std::nullopt) {}

TcpConn::TcpConn(tcp::socket socket, const std::optional<tcp::endpoint>& local,
                 const std::optional<tcp::endpoint>& remote)
    : socket_(std::move(socket)) {
  error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  PrepareForNowCalls(socket_);
  if (local) {
    local_ = EndpointString(*local);
  } else if (auto le = socket_.local_endpoint(ec); !ec) {
    local_ = EndpointString(le);
  }
  if (remote) {
    remote_ = EndpointString(*remote);
  } else if (auto re = socket_.remote_endpoint(ec); !ec) {
    remote_ = EndpointString(re);
  }
}

TcpConn::~TcpConn() = default;

std::optional<Result<size_t>> TcpConn::TryRead(std::span<uint8_t> buf) {
  if (closed_) return Fail(OpError("read", kErrClosed));
  if (rd_.Expired()) return Fail(OpError("read", kErrDeadlineExceeded));
  if (buf.empty()) return 0;
  if (eof_) return Fail(kErrEof);
  if (read_failure_) return Fail(OpError("read", read_failure_));
  if (rd_.inline_left <= 0) return std::nullopt;
  rd_.inline_left--;
  ssize_t got = RecvNow(socket_.native_handle(), buf);
  if (got > 0) {
    backlog_ = static_cast<size_t>(got) == buf.size() ? Backlog::kMore : Backlog::kDrained;
    return static_cast<size_t>(got);
  }
  if (got == 0) {
    eof_ = true;
    return Fail(kErrEof);
  }
  if (!WouldBlock(LastSocketError())) {
    read_failure_ = error_code(LastSocketError(), asio::error::get_system_category());
    return Fail(OpError("read", read_failure_));
  }
  backlog_ = Backlog::kDrained;
  return std::nullopt;
}

asio::awaitable<Result<size_t>> TcpConn::Read(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  // Bytes that are already there are taken at once: an Asio operation that
  // completes at once still posts its completion, and that costs a pass
  // through the reactor (an epoll_wait) for every chunk.
  if (auto now = TryRead(buf)) co_return std::move(*now);
  if (rd_.inline_left <= 0) {
    // The inline budget is spent: the worker's other handlers and its
    // reactor run first, and the socket is tried again after them.
    co_await asio::post(socket_.get_executor(), asio::use_awaitable);
    rd_.inline_left = detail::kTcpInlineBudget;
    if (auto now = TryRead(buf)) co_return std::move(*now);
  }
  // The socket is drained: the reactor reads once bytes come.
  rd_.inline_left = detail::kTcpInlineBudget;
  backlog_ = Backlog::kUnknown;
  rd_.pending++;
  auto [ec, n] =
      co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                       asio::bind_cancellation_slot(rd_.signal.slot(), kUseTuple));
  rd_.pending--;
  if (!ec) {
    backlog_ = n == buf.size() ? Backlog::kMore : Backlog::kDrained;
    co_return n;
  }
  if (ec == asio::error::eof) {
    eof_ = true;
    co_return Fail(kErrEof);
  }
  if (closed_ || ec == asio::error::operation_aborted) co_return Fail(AbortedRead(ec));
  read_failure_ = ec;
  co_return Fail(OpError("read", ec));
}

std::optional<Result<void>> TcpConn::ReadableNow() {
  if (closed_) return Fail(OpError("read", kErrClosed));
  if (rd_.Expired()) return Fail(OpError("read", kErrDeadlineExceeded));
  if (eof_ || read_failure_) return Result<void>{};
  // A read that filled its buffer has most likely left more behind: the
  // Read that follows finds it without a round through the reactor.
  if (backlog_ == Backlog::kMore) return Result<void>{};
  // Nor is a socket just drained peeked at once: that peek would nearly
  // always find nothing, and the reactor's operation below tries once
  // itself before it waits.
  if (backlog_ == Backlog::kDrained) return std::nullopt;
  // A peek of one byte, not a readiness wait: after a read that did not
  // drain the socket the reactor reports a wait complete at once, bytes or
  // not, and the caller would then hold its buffer through a Read that has
  // to wait after all. The peek completes only once a byte is there, the
  // stream has ended or it has failed; the byte stays for the Read. It is
  // tried at once first, which spares the reactor when bytes are waiting.
  const ssize_t now = RecvNow(socket_.native_handle(), {&peeked_, 1}, Peek::kYes);
  if (now > 0) {
    // Bytes are there until a Read takes them: a second check before that
    // Read need not peek again.
    backlog_ = Backlog::kMore;
    return Result<void>{};
  }
  if (now == 0) {
    eof_ = true;
    return Result<void>{};
  }
  if (!WouldBlock(LastSocketError())) {
    read_failure_ = error_code(LastSocketError(), asio::error::get_system_category());
    return Result<void>{};
  }
  return std::nullopt;
}

Result<void> TcpConn::AfterPeek(const error_code& ec, bool peeked) {
  rd_.pending--;
  // The wait went through the reactor, so the worker has served the rest
  // of its connections since: the budgets start over.
  rd_.inline_left = wr_.inline_left = detail::kTcpInlineBudget;
  if (closed_) return Fail(OpError("read", kErrClosed));
  if (!ec) {
    // A readiness wait can end on an event whose bytes a read has taken
    // since: only a peek knows that something is there.
    backlog_ = peeked ? Backlog::kMore : Backlog::kUnknown;
    return {};
  }
  if (ec == asio::error::eof) {
    eof_ = true;
    return {};
  }
  if (ec == asio::error::operation_aborted) return Fail(AbortedRead(ec));
  // The failure is the Read's to report: the peek has taken it from the
  // socket, so it is remembered as a failed read would remember it.
  read_failure_ = ec;
  return {};
}

Error TcpConn::AbortedRead(const error_code& ec) {
  const bool canceled = std::exchange(rd_.canceled, false);
  if (closed_) return OpError("read", kErrClosed);
  if (rd_.Expired()) return OpError("read", kErrDeadlineExceeded);
  if (canceled) return OpError("read", Error::FromErrno(ECANCELED));
  return OpError("read", ec);
}

bool TcpConn::ReadEnded() {
  if (closed_ || eof_ || read_failure_) return true;
  const ssize_t now = RecvNow(socket_.native_handle(), {&peeked_, 1}, Peek::kYes);
  if (now > 0) {
    backlog_ = Backlog::kMore;
  } else if (now == 0) {
    eof_ = true;
  } else if (!WouldBlock(LastSocketError())) {
    read_failure_ = error_code(LastSocketError(), asio::error::get_system_category());
  } else {
    backlog_ = Backlog::kDrained;
  }
  return eof_ || read_failure_;
}

void TcpConn::CancelRead() {
  if (!rd_.pending || closed_) return;
  rd_.canceled = true;
  rd_.signal.emit(asio::cancellation_type::terminal);
}

template <typename Token>
auto TcpConn::AsyncPeek(Token&& token) {
  rd_.pending++;
  return socket_.async_receive(
      asio::buffer(&peeked_, 1), tcp::socket::message_peek,
      asio::bind_cancellation_slot(rd_.signal.slot(), std::forward<Token>(token)));
}

asio::awaitable<Result<void>> TcpConn::WaitReadable() {
  auto self = shared_from_this();
  if (auto now = ReadableNow()) co_return *now;
  auto [ec, n] = co_await AsyncPeek(kUseTuple);
  (void)n;
  co_return AfterPeek(ec, true);
}

bool TcpConn::ReadableOrNotify(ReadyHandler ready) {
  if (ReadableNow()) return true;
  if (backlog_ == Backlog::kDrained && !writes_waited_) {
    // A socket a read has just drained is waited for without a peek, which
    // would try at once and fail, and then run again to find the byte once
    // it has come; a readiness wait costs one re-arm of the descriptor
    // instead. The caller reads without waiting (TryRead) when woken, so
    // the rare wake that finds nothing costs it one failed read. Not once
    // the reactor has the socket registered for writability too: every
    // re-arm would then report it writable, and wake the worker for nothing.
    rd_.pending++;
    socket_.async_wait(tcp::socket::wait_read,
                       asio::bind_cancellation_slot(
                           rd_.signal.slot(), [self = shared_from_this(), ready = std::move(ready)](
                                                  const error_code& ec) mutable {
                             ready(self->AfterPeek(ec, false));
                           }));
    return false;
  }
  AsyncPeek([self = shared_from_this(), ready = std::move(ready)](
                const error_code& ec, size_t) mutable { ready(self->AfterPeek(ec, true)); });
  return false;
}

std::optional<Result<size_t>> TcpConn::TryWrite(std::span<const uint8_t> buf) {
  if (closed_) return Fail(OpError("write", kErrClosed));
  if (wr_.Expired()) return Fail(OpError("write", kErrDeadlineExceeded));
  if (buf.empty()) return 0;
  // Nothing may pass bytes a pending Write has still to send.
  if (wr_.pending || wr_.inline_left <= 0) return std::nullopt;
  wr_.inline_left--;
  ssize_t n = SendNow(socket_.native_handle(), buf);
  if (n > 0) return static_cast<size_t>(n);
  if (n < 0 && !WouldBlock(LastSocketError())) {
    return Fail(
        OpError("write", error_code(LastSocketError(), asio::error::get_system_category())));
  }
  return std::nullopt;
}

asio::awaitable<Result<size_t>> TcpConn::Write(std::span<const uint8_t> buf) {
  auto self = shared_from_this();
  if (wr_.inline_left <= 0 && !wr_.pending) {
    // The inline budget is spent: the worker's other handlers and its
    // reactor run first. A write through the reactor would do the same,
    // but could leave the socket registered for writability (see
    // writes_waited_) though it never had to wait.
    co_await asio::post(socket_.get_executor(), asio::use_awaitable);
    wr_.inline_left = detail::kTcpInlineBudget;
  }
  // What the socket takes at once is sent at once (see Read); the reactor
  // only waits for room for the rest.
  size_t sent = 0;
  if (auto now = TryWrite(buf)) {
    if (!*now) co_return std::move(*now);
    sent = **now;
    if (sent == buf.size()) co_return sent;
  }
  wr_.inline_left = detail::kTcpInlineBudget;
  writes_waited_ = true;
  auto rest = buf.subspan(sent);
  wr_.pending++;
  auto [ec, n] =
      co_await asio::async_write(socket_, asio::buffer(rest.data(), rest.size()),
                                 asio::bind_cancellation_slot(wr_.signal.slot(), kUseTuple));
  wr_.pending--;
  if (!ec) co_return buf.size();
  if (closed_) co_return Fail(OpError("write", kErrClosed));
  if (ec == asio::error::operation_aborted && wr_.Expired()) {
    co_return Fail(OpError("write", kErrDeadlineExceeded));
  }
  co_return Fail(OpError("write", ec));
}

void TcpConn::Close() {
  if (closed_) return;
  closed_ = true;
  error_code ec;
  if (rd_.timer) rd_.timer->cancel();
  if (wr_.timer) wr_.timer->cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

Error TcpConn::OpError(std::string_view op, const Error& cause) const {
  return Error::Op(std::string(op), "tcp", local_, remote_, cause);
}

Error TcpConn::OpError(std::string_view op, const error_code& ec) const {
  return NetError(ec, op, local_, remote_);
}

Result<void> TcpConn::SetDeadline(Direction& d, TimePoint t) {
  if (closed_) return Fail(kErrClosed);
  d.deadline = t;
  if (t == kNoDeadline) {
    // A wait still pending ends with operation_aborted, which its handler
    // ignores before it looks at anything.
    d.timer.reset();
    return {};
  }
  if (d.timer) {
    d.timer->cancel();
  } else {
    d.timer = std::make_unique<asio::steady_timer>(socket_.get_executor());
  }
  d.timer->expires_at(t);
  std::weak_ptr<TcpConn> weak = weak_from_this();
  d.timer->async_wait([weak, &d, t](const error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || d.deadline != t || !d.pending) return;
    d.signal.emit(asio::cancellation_type::terminal);
  });
  return {};
}

Result<void> TcpConn::SetDeadline(TimePoint t) {
  if (auto r = SetDeadline(rd_, t); !r) return r;
  return SetDeadline(wr_, t);
}
Result<void> TcpConn::SetReadDeadline(TimePoint t) {
  return SetDeadline(rd_, t);
}
Result<void> TcpConn::SetWriteDeadline(TimePoint t) {
  return SetDeadline(wr_, t);
}

}  // namespace vp::net
