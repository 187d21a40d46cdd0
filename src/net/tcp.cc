#include "net/tcp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/reactor_access.h"

namespace vp::net {

using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// A non-blocking recv or send: the count, or -1 with errno set (EAGAIN when
// the socket must be waited for).
ssize_t RecvNow(int fd, std::span<uint8_t> buf, int flags = 0) {
  ssize_t n;
  do {
    n = ::recv(fd, buf.data(), buf.size(), flags | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t SendNow(int fd, std::span<const uint8_t> buf) {
  ssize_t n;
  do {
    n = ::send(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool WouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

Error SyscallError(std::string_view syscall, int err) {
  Error base = Error::FromErrno(err);
  auto d = std::make_shared<ErrorData>(base.Data());
  d->message = std::string(syscall) + ": " + base.Message();
  d->type_name = "net.SyscallError";
  return Error(std::move(d));
}

}  // namespace

Error NetError(const error_code& ec, std::string_view op, std::string_view local,
               std::string_view remote) {
  Error cause = ec == asio::error::operation_aborted ? kErrClosed
                : ec.category() == boost::system::system_category() ||
                        ec.category() == asio::error::get_system_category()
                    ? Error::FromErrno(ec.value())
                    : Error(ec.message());
  return Error::Op(std::string(op), "tcp", std::string(local), std::string(remote), cause);
}

std::shared_ptr<TcpConn> TcpConn::Make(tcp::socket socket) {
  return std::make_shared<TcpConn>(std::move(socket));
}

TcpConn::TcpConn(tcp::socket socket) : socket_(std::move(socket)) {
  error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  auto le = socket_.local_endpoint(ec);
  if (!ec) local_ = EndpointString(le);
  auto re = socket_.remote_endpoint(ec);
  if (!ec) remote_ = EndpointString(re);
}

#ifdef VP_REACTOR_ACCESS
namespace reactor_access {
struct SocketImplTag {
  friend constexpr auto MemberOf(SocketImplTag);
};
template struct Expose<&asio::basic_socket<tcp, asio::any_io_executor>::impl_, SocketImplTag>;
}  // namespace reactor_access
using reactor_access::SocketImplTag;

// A wait for a socket that a read of ours has just drained, with no system
// call. The reactor registers every socket once, edge-triggered, for
// reading, and reports it again whenever bytes come; an operation in its
// read queue is completed then. Its own readiness wait re-arms the
// registration first (an epoll_ctl), and its own reads try a receive
// before they queue, both for bytes whose event came while nothing was
// queued.
//
// The reactor tries an operation at once, before it queues it, only if it
// has seen the socket readable since it last completed one that reported
// the socket exhausted. This one reports that each time it completes, so
// in a tunnel that only ever waits here the reactor has always passed the
// last event on, and the wait is queued as it is. When the reactor has
// seen one since, the wait peeks: a byte, the end of the stream or a
// failure complete it at once; an empty socket is queued, and its next
// bytes come with an event.
//
// A wake leaves the reactor believing the socket exhausted, and the
// reactor's own reads would then queue without trying, and miss bytes
// already there. So after this wait, nothing of ours starts one of the
// reactor's reads without having received or peeked first and found the
// socket drained (see ReadableNow and Read).
class TcpConn::ReadReady final : public asio::detail::reactor_op {
 public:
  explicit ReadReady(TcpConn& conn)
      : reactor_op(error_code(), &Perform, &Complete),
        conn_(conn),
        reactor_(asio::use_service<reactor_access::Reactor>(
            asio::query(conn.socket_.get_executor(), asio::execution::context))) {}

  void Start(ReadyHandler ready) {
    // The operation is in the reactor's queue until it completes: a second
    // wait would link it in twice.
    if (self_) Panic("BUG: a second wait for a readable socket while one is pending");
    auto& impl = Impl();
    ec_ = error_code();
    cancellation_key_ = this;
    self_ = conn_.shared_from_this();
    ready_ = std::move(ready);
    conn_.rd_.pending = true;
    // Cancelled as any read is, when its deadline passes.
    conn_.rd_.signal.slot().emplace<Cancel>(this);
    starting_ = true;
    reactor_.start_op(reactor_access::Reactor::read_op, impl.socket_, impl.reactor_data_, this,
                      false, true);
    starting_ = false;
  }

 private:
  // The socket's descriptor and its reactor state.
  asio::detail::reactive_socket_service<tcp>::implementation_type& Impl() {
    return (conn_.socket_.*MemberOf(SocketImplTag{})).get_implementation();
  }

  struct Cancel {
    ReadReady* op;
    void operator()(asio::cancellation_type_t type) const {
      using ct = asio::cancellation_type;
      if (!(type & (ct::terminal | ct::partial | ct::total))) return;
      auto& impl = op->Impl();
      op->reactor_.cancel_ops_by_key(impl.socket_, impl.reactor_data_,
                                     reactor_access::Reactor::read_op, op);
    }
  };

  // Run by the reactor when the socket is reported, and, when it has seen
  // an event nothing took, from within Start.
  static status Perform(reactor_op* base) {
    auto* op = static_cast<ReadReady*>(base);
    if (op->starting_) {
      uint8_t byte;
      if (RecvNow(op->conn_.socket_.native_handle(), {&byte, 1}, MSG_PEEK) < 0 &&
          WouldBlock(errno)) {
        return not_done;
      }
    }
    return done_and_exhausted;
  }

  // `owner` is null when the worker is destroyed with the wait pending.
  static void Complete(void* owner, asio::detail::operation* base, const error_code&, size_t) {
    auto* op = static_cast<ReadReady*>(base);
    const error_code ec = op->ec_;
    // The handler may start the next wait, and may drop the last hold on
    // the connection, which owns this operation: nothing of it is touched
    // after these moves.
    auto self = std::move(op->self_);
    auto ready = std::move(op->ready_);
    if (owner != nullptr) ready(self->AfterPeek(ec, false));
  }

  TcpConn& conn_;
  reactor_access::Reactor& reactor_;
  // Held while the wait is pending.
  std::shared_ptr<TcpConn> self_;
  ReadyHandler ready_;
  bool starting_ = false;
};
#else
class TcpConn::ReadReady {};
#endif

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
  if (!WouldBlock(errno)) {
    read_failure_ = error_code(errno, asio::error::get_system_category());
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
    // reactor run first. The reactor's read is not used for that: it
    // would not try the socket at once after a ReadReady wait, and bytes
    // may be there.
    co_await asio::post(socket_.get_executor(), asio::use_awaitable);
    rd_.inline_left = Direction::kInlineBudget;
    if (auto now = TryRead(buf)) co_return std::move(*now);
  }
  // The socket is drained: the reactor reads once bytes come.
  rd_.inline_left = Direction::kInlineBudget;
  backlog_ = Backlog::kUnknown;
  rd_.pending = true;
  auto [ec, n] =
      co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                       asio::bind_cancellation_slot(rd_.signal.slot(), kUseTuple));
  rd_.pending = false;
  if (!ec) {
    backlog_ = n == buf.size() ? Backlog::kMore : Backlog::kDrained;
    co_return n;
  }
  if (ec == asio::error::eof) {
    eof_ = true;
    co_return Fail(kErrEof);
  }
  if (closed_) co_return Fail(OpError("read", kErrClosed));
  if (ec == asio::error::operation_aborted && rd_.Expired()) {
    co_return Fail(OpError("read", kErrDeadlineExceeded));
  }
  if (ec != asio::error::operation_aborted) read_failure_ = ec;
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
  const ssize_t now = RecvNow(socket_.native_handle(), {&peeked_, 1}, MSG_PEEK);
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
  if (!WouldBlock(errno)) {
    read_failure_ = error_code(errno, asio::error::get_system_category());
    return Result<void>{};
  }
  return std::nullopt;
}

Result<void> TcpConn::AfterPeek(const error_code& ec, bool peeked) {
  rd_.pending = false;
  // The wait went through the reactor, so the worker has served the rest
  // of its connections since: the budgets start over.
  rd_.inline_left = wr_.inline_left = Direction::kInlineBudget;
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
  if (ec == asio::error::operation_aborted && rd_.Expired()) {
    return Fail(OpError("read", kErrDeadlineExceeded));
  }
  // The failure is the Read's to report: the peek has taken it from the
  // socket, so it is remembered as a failed read would remember it.
  if (ec != asio::error::operation_aborted) {
    read_failure_ = ec;
    return {};
  }
  return Fail(OpError("read", ec));
}

template <typename Token>
auto TcpConn::AsyncPeek(Token&& token) {
  rd_.pending = true;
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
#ifdef VP_REACTOR_ACCESS
  if (backlog_ == Backlog::kDrained) {
    // A socket a read has just drained is waited for without a system call
    // (ReadReady). The caller reads without waiting (TryRead) when woken,
    // so the rare wake that finds nothing costs it one failed read.
    if (!read_ready_) read_ready_ = std::make_unique<ReadReady>(*this);
    read_ready_->Start(std::move(ready));
    return false;
  }
#else
  if (backlog_ == Backlog::kDrained && !writes_waited_) {
    // A socket a read has just drained is waited for without a peek, which
    // would try at once and fail, and then run again to find the byte once
    // it has come; a readiness wait costs one re-arm of the descriptor
    // instead. The caller reads without waiting (TryRead) when woken, so
    // the rare wake that finds nothing costs it one failed read. Not once
    // the reactor has the socket registered for writability too: every
    // re-arm would then report it writable, and wake the worker for nothing.
    rd_.pending = true;
    socket_.async_wait(tcp::socket::wait_read,
                       asio::bind_cancellation_slot(
                           rd_.signal.slot(), [self = shared_from_this(), ready = std::move(ready)](
                                                  const error_code& ec) mutable {
                             ready(self->AfterPeek(ec, false));
                           }));
    return false;
  }
#endif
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
  if (n < 0 && !WouldBlock(errno)) {
    return Fail(OpError("write", error_code(errno, asio::error::get_system_category())));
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
    wr_.inline_left = Direction::kInlineBudget;
  }
  // What the socket takes at once is sent at once (see Read); the reactor
  // only waits for room for the rest.
  size_t sent = 0;
  if (auto now = TryWrite(buf)) {
    if (!*now) co_return std::move(*now);
    sent = **now;
    if (sent == buf.size()) co_return sent;
  }
  wr_.inline_left = Direction::kInlineBudget;
  writes_waited_ = true;
  auto rest = buf.subspan(sent);
  wr_.pending = true;
  auto [ec, n] =
      co_await asio::async_write(socket_, asio::buffer(rest.data(), rest.size()),
                                 asio::bind_cancellation_slot(wr_.signal.slot(), kUseTuple));
  wr_.pending = false;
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

Listener::Listener(tcp::acceptor acceptor, ExecutorPicker pick)
    : acceptor_(std::move(acceptor)), pick_(std::move(pick)) {
  error_code ec;
  endpoint_ = acceptor_.local_endpoint(ec);
  addr_ = EndpointString(endpoint_);
}

Result<std::unique_ptr<Listener>> Listener::Listen(asio::any_io_executor ex,
                                                   const tcp::endpoint& ep, ExecutorPicker pick) {
  tcp::acceptor acceptor(ex);
  error_code ec;
  auto fail = [&](const error_code& e) {
    return Fail(NetError(e, "listen", "", EndpointString(ep)));
  };
  if (acceptor.open(ep.protocol(), ec); ec) return fail(ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(ep, ec); ec) return fail(ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec);
  return std::make_unique<Listener>(std::move(acceptor), std::move(pick));
}

asio::awaitable<Result<ConnPtr>> Listener::Accept(std::optional<asio::any_io_executor> ex) {
  if (closed_) co_return Fail(Error::Op("accept", "tcp", addr_, "", kErrClosed));
  asio::any_io_executor target = ex ? *ex : pick_ ? pick_() : acceptor_.get_executor();
  auto [ec, socket] = co_await acceptor_.async_accept(target, kUseTuple);
  if (ec) {
    if (closed_) co_return Fail(Error::Op("accept", "tcp", addr_, "", kErrClosed));
    co_return Fail(NetError(ec, "accept", addr_, ""));
  }
  co_return TcpConn::Make(std::move(socket));
}

void Listener::Close() {
  if (closed_) return;
  closed_ = true;
  error_code ec;
  acceptor_.close(ec);
}

asio::awaitable<Result<ConnPtr>> DialTcp(std::string network, std::string address) {
  return DialTcp(std::move(network), std::move(address), BindAddrs{});
}

asio::awaitable<Result<ConnPtr>> DialTcp(std::string network, std::string address,
                                         BindAddrs local) {
  auto ex = co_await asio::this_coro::executor;
  auto dial_err = [&](const Error& cause) {
    return Fail(Error::Op("dial", network, "", address, cause));
  };
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return dial_err(Error::UnknownNetwork(network));
  }
  auto hp = SplitHostPort(address);
  if (!hp) co_return dial_err(hp.error());
  auto& [host, port] = *hp;

  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    auto p = ParseEndpoint(JoinHostPort(literal.to_string(), port));
    if (!p) co_return dial_err(p.error());
    endpoints.push_back(*p);
  } else {
    tcp::resolver resolver(ex);
    auto flags = tcp::resolver::numeric_service;
    // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
    auto [rec, results] = co_await resolver.async_resolve(host, port, flags, kUseTuple);
    if (rec) co_return dial_err(Error::Dns("no such host", host, ""));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  std::erase_if(endpoints, [&](const tcp::endpoint& e) {
    return (network == "tcp4" && !e.address().is_v4()) ||
           (network == "tcp6" && !e.address().is_v6());
  });
  if (endpoints.empty()) co_return dial_err(Error::Addr("no suitable address found", host));

  Error last("no address");
  for (const auto& ep : endpoints) {
    tcp::socket socket(ex);
    std::optional<asio::ip::address> from;
    if (ep.address().is_v4() && local.v4) from = asio::ip::address(*local.v4);
    if (ep.address().is_v6() && local.v6) from = asio::ip::address(*local.v6);
    if (from) {
      error_code bec;
      if (socket.open(ep.protocol(), bec); !bec) socket.bind(tcp::endpoint(*from, 0), bec);
      if (bec) {
        last = bec.category() == asio::error::get_system_category()
                   ? SyscallError("bind", bec.value())
                   : Error(bec.message());
        continue;
      }
    }
    auto [cec] = co_await socket.async_connect(ep, kUseTuple);
    if (!cec) {
#ifdef VP_REACTOR_ACCESS
      co_return TcpConn::Make(std::move(socket));
#else
      // The connect waited for writability, and the reactor keeps a socket
      // registered for what it has once waited for. Registered afresh, the
      // connection starts as an accepted one does (see ReadableOrNotify).
      error_code rec;
      const int fd = socket.release(rec);
      if (!rec) socket.assign(ep.protocol(), fd, rec);
      if (!rec) co_return TcpConn::Make(std::move(socket));
      if (fd >= 0 && !socket.is_open()) ::close(fd);
      last = Error(rec.message());
      continue;
#endif
    }
    last = cec.category() == asio::error::get_system_category()
               ? SyscallError("connect", cec.value())
               : Error(cec.message());
  }
  co_return dial_err(last);
}

DialFunc DirectDialer() {
  return [](std::string network, std::string address) -> asio::awaitable<Result<ConnPtr>> {
    return DialTcp(std::move(network), std::move(address));
  };
}

DialFunc DirectDialer(BindAddrs local) {
  return [local](std::string network, std::string address) -> asio::awaitable<Result<ConnPtr>> {
    return DialTcp(std::move(network), std::move(address), local);
  };
}

}  // namespace vp::net
