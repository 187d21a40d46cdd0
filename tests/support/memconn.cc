#include "support/memconn.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <vector>

namespace vp::testing {

namespace asio = boost::asio;

namespace {

// A cancelled wait comes back as a value rather than an exception, since being cancelled is the
// normal way to be woken.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

bool Passed(net::TimePoint deadline) {
  return deadline != net::kNoDeadline && net::Clock::now() >= deadline;
}

// Sleeps on `slot` until the deadline (if any) or until someone cancels the
// timer; callers re-examine their state afterwards, so a wake-up that
// changed nothing is harmless.
asio::awaitable<void> WaitOn(asio::any_io_executor ex, asio::steady_timer*& slot,
                             net::TimePoint deadline) {
  asio::steady_timer timer(ex);
  timer.expires_at(deadline == net::kNoDeadline ? net::TimePoint::max() : deadline);
  // WakeAll() reaches this local timer through the slot, which is therefore cleared before the
  // timer dies. One slot holds one timer, so an end can have one waiting read and one waiting
  // write at a time.
  slot = &timer;
  co_await timer.async_wait(kUseTuple);
  slot = nullptr;
}

// Like a socket's completion, which is never delivered inline: lets the
// peer run between two operations that need not wait.
asio::awaitable<void> YieldOnce(asio::any_io_executor ex) {
  co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace

// One direction: bytes written at one end and not yet read at the other.
struct MemConn::Pipe {
  std::vector<uint8_t> data;
  size_t head = 0;  // data[head, size) is unread
  Faults faults;
  size_t delivered = 0;  // since the faults were set
  size_t accepted = 0;   // likewise, including dropped bytes
  bool writer_closed = false;
  bool reader_closed = false;

  size_t Unread() const { return data.size() - head; }
  bool ResetDue() const { return faults.reset_after && delivered >= *faults.reset_after; }
  bool EofDue() const { return faults.eof_after && delivered >= *faults.eof_after; }
};

struct MemConn::Shared {
  struct End {
    std::string addr;
    bool closed = false;
    net::TimePoint read_deadline{}, write_deadline{};
    asio::steady_timer* read_waiter = nullptr;
    asio::steady_timer* write_waiter = nullptr;
  };

  explicit Shared(asio::any_io_executor e) : ex(std::move(e)) {}

  // Wakes the waiters of both ends, so a caller need not work out whom its change affects.
  // cancel() only queues the completions; no waiter runs inside this call.
  void WakeAll() {
    for (auto& e : ends) {
      if (e.read_waiter) e.read_waiter->cancel();
      if (e.write_waiter) e.write_waiter->cancel();
    }
  }

  asio::any_io_executor ex;
  End ends[2];    // [0] the client end, [1] the server end
  Pipe pipes[2];  // [0] towards the server, [1] towards the client
};

MemConnPair MemPipe(asio::any_io_executor ex) {
  return MemPipe(std::move(ex), MemPipeOptions{});
}

MemConnPair MemPipe(asio::any_io_executor ex, const MemPipeOptions& options) {
  auto shared = std::make_shared<MemConn::Shared>(ex);
  shared->ends[0].addr = options.client_addr;
  shared->ends[1].addr = options.server_addr;
  shared->pipes[0].faults = options.to_server;
  shared->pipes[1].faults = options.to_client;
  return {std::make_shared<MemConn>(shared, true), std::make_shared<MemConn>(shared, false)};
}

MemConn::MemConn(std::shared_ptr<Shared> shared, bool is_client)
    : shared_(std::move(shared)), is_client_(is_client) {}

// Dropping an end closes it, as dropping a socket does; no operation of its
// own can be pending then (each holds a reference).
MemConn::~MemConn() {
  Close();
}

MemConn::Pipe& MemConn::In() const {
  return shared_->pipes[is_client_ ? 1 : 0];
}
MemConn::Pipe& MemConn::Out() const {
  return shared_->pipes[is_client_ ? 0 : 1];
}

std::string MemConn::LocalAddr() const {
  return shared_->ends[is_client_ ? 0 : 1].addr;
}
std::string MemConn::RemoteAddr() const {
  return shared_->ends[is_client_ ? 1 : 0].addr;
}
asio::any_io_executor MemConn::Executor() const {
  return shared_->ex;
}

Error MemConn::OpError(const char* op, const Error& cause) const {
  return Error::Op(op, "tcp", LocalAddr(), RemoteAddr(), cause);
}

asio::awaitable<Result<void>> MemConn::WaitReadable() {
  auto self = shared_from_this();
  auto& end = shared_->ends[is_client_ ? 0 : 1];
  for (;;) {
    if (end.closed) co_return Fail(OpError("read", kErrClosed));
    if (Passed(end.read_deadline)) co_return Fail(OpError("read", kErrDeadlineExceeded));
    Pipe& in = In();
    if (!in.faults.stall && (in.ResetDue() || in.EofDue() || in.Unread() > 0 || in.writer_closed)) {
      co_return Result<void>{};
    }
    co_await WaitOn(shared_->ex, end.read_waiter, end.read_deadline);
  }
}

asio::awaitable<Result<size_t>> MemConn::Read(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  auto& end = shared_->ends[is_client_ ? 0 : 1];
  bool waited = false;
  for (;;) {
    if (end.closed) co_return Fail(OpError("read", kErrClosed));
    if (Passed(end.read_deadline)) co_return Fail(OpError("read", kErrDeadlineExceeded));
    if (buf.empty()) co_return 0;
    Pipe& in = In();
    if (!in.faults.stall) {
      if (in.ResetDue()) co_return Fail(OpError("read", Error::FromErrno(ECONNRESET)));
      if (in.EofDue()) co_return Fail(kErrEof);
      if (in.Unread() > 0) {
        if (!waited) {
          // Others ran meanwhile: look at everything again.
          co_await YieldOnce(shared_->ex);
          waited = true;
          continue;
        }
        size_t n = std::min(buf.size(), in.Unread());
        if (in.faults.max_chunk != 0) n = std::min(n, in.faults.max_chunk);
        if (in.faults.reset_after) n = std::min(n, *in.faults.reset_after - in.delivered);
        if (in.faults.eof_after) n = std::min(n, *in.faults.eof_after - in.delivered);
        std::memcpy(buf.data(), in.data.data() + in.head, n);
        in.head += n;
        in.delivered += n;
        if (in.head == in.data.size()) {
          in.data.clear();
          in.head = 0;
        } else if (in.head > (1u << 16) && in.head > in.data.size() / 2) {
          in.data.erase(in.data.begin(), in.data.begin() + static_cast<std::ptrdiff_t>(in.head));
          in.head = 0;
        }
        shared_->WakeAll();
        co_return n;
      }
      if (in.writer_closed) co_return Fail(kErrEof);
    }
    co_await WaitOn(shared_->ex, end.read_waiter, end.read_deadline);
    waited = true;
  }
}

asio::awaitable<Result<size_t>> MemConn::Write(std::span<const uint8_t> buf) {
  auto self = shared_from_this();
  auto& end = shared_->ends[is_client_ ? 0 : 1];
  size_t done = 0;
  for (;;) {
    if (end.closed) co_return Fail(OpError("write", kErrClosed));
    if (Passed(end.write_deadline)) co_return Fail(OpError("write", kErrDeadlineExceeded));
    if (done == buf.size()) break;
    Pipe& out = Out();
    if (out.reader_closed) co_return Fail(OpError("write", Error::FromErrno(EPIPE)));
    if (out.faults.stall) {
      co_await WaitOn(shared_->ex, end.write_waiter, end.write_deadline);
      continue;
    }
    auto rest = buf.subspan(done);
    if (out.faults.reset_after) {
      size_t room = *out.faults.reset_after - std::min(out.accepted, *out.faults.reset_after);
      rest = rest.first(std::min(rest.size(), room));
    }
    size_t keep = rest.size();
    if (out.faults.eof_after) {
      keep = std::min(keep, *out.faults.eof_after - std::min(out.accepted, *out.faults.eof_after));
    }
    out.data.insert(out.data.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(keep));
    out.accepted += rest.size();
    done += rest.size();
    shared_->WakeAll();
    if (done < buf.size()) co_return Fail(OpError("write", Error::FromErrno(ECONNRESET)));
  }
  co_await YieldOnce(shared_->ex);
  co_return done;
}

void MemConn::Close() {
  auto& end = shared_->ends[is_client_ ? 0 : 1];
  if (end.closed) return;
  end.closed = true;
  // Bytes already sent stay in the pipe for the peer to drain; bytes this end has not read are
  // discarded, and the peer's later writes fail with EPIPE.
  Out().writer_closed = true;
  Pipe& in = In();
  in.reader_closed = true;
  in.data.clear();
  in.head = 0;
  shared_->WakeAll();
}

Result<void> MemConn::SetDirectionDeadline(bool read, net::TimePoint t) {
  auto& end = shared_->ends[is_client_ ? 0 : 1];
  if (end.closed) return Fail(kErrClosed);
  (read ? end.read_deadline : end.write_deadline) = t;
  // A waiter's timer is armed with the old deadline; waking it makes it look again and sleep until
  // the new one.
  shared_->WakeAll();
  return {};
}

Result<void> MemConn::SetDeadline(net::TimePoint t) {
  if (auto r = SetDirectionDeadline(true, t); !r) return r;
  return SetDirectionDeadline(false, t);
}
Result<void> MemConn::SetReadDeadline(net::TimePoint t) {
  return SetDirectionDeadline(true, t);
}
Result<void> MemConn::SetWriteDeadline(net::TimePoint t) {
  return SetDirectionDeadline(false, t);
}

void MemConn::SetReadFaults(const Faults& faults) {
  Pipe& in = In();
  in.faults = faults;
  in.delivered = 0;
  // Unread bytes count against the new limits as if just written: with 10 unread and reset_after
  // 4, Read delivers 4 and then fails, and a Write finds no room.
  in.accepted = in.Unread();
  shared_->WakeAll();
}

size_t MemConn::Buffered() const {
  return In().Unread();
}

// Shared with the dial functions, which can outlive the listener and then refuse because closed is
// set.
struct MemListener::State {
  explicit State(asio::any_io_executor e) : ex(std::move(e)) {}
  asio::any_io_executor ex;
  std::deque<net::ConnPtr> queue;
  // Weak, so this record does not keep an end open once its owners let go.
  std::vector<std::weak_ptr<MemConn>> accepted;
  // Every waiting Accept: a listener, unlike one connection's read, may
  // have several.
  std::vector<asio::steady_timer*> waiters;
  bool closed = false;

  void WakeAll() {
    for (auto* w : waiters) w->cancel();
  }
  int dialled = 0;
};

MemListener::MemListener(asio::any_io_executor ex, std::string addr)
    : addr_(std::move(addr)), state_(std::make_shared<State>(std::move(ex))) {}

MemListener::~MemListener() {
  Close();
}

asio::awaitable<Result<net::ConnPtr>> MemListener::Accept() {
  auto state = state_;
  for (;;) {
    if (state->closed) co_return Fail(Error::Op("accept", "tcp", addr_, "", kErrClosed));
    if (!state->queue.empty()) {
      net::ConnPtr c = std::move(state->queue.front());
      state->queue.pop_front();
      co_return c;
    }
    asio::steady_timer timer(state->ex, net::TimePoint::max());
    state->waiters.push_back(&timer);
    co_await timer.async_wait(kUseTuple);
    // All waiters wake for one connection; those that find the queue empty register a new timer
    // and wait again.
    std::erase(state->waiters, &timer);
  }
}

net::DialFunc MemListener::Dialer() const {
  return Dialer(MemPipeOptions{});
}

net::DialFunc MemListener::Dialer(const MemPipeOptions& options) const {
  return [state = state_, addr = addr_, options](
             std::string network, std::string address) -> asio::awaitable<Result<net::ConnPtr>> {
    co_await YieldOnce(state->ex);
    if (state->closed || address != addr) {
      co_return Fail(Error::Op("dial", network, "", address, Error::FromErrno(ECONNREFUSED)));
    }
    MemPipeOptions o = options;
    o.client_addr = "127.0.0.1:" + std::to_string(50000 + state->dialled++);
    o.server_addr = addr;
    auto [client, server] = MemPipe(state->ex, o);
    state->accepted.push_back(server);
    state->queue.push_back(server);
    state->WakeAll();
    co_return net::ConnPtr(client);
  };
}

std::vector<MemConnPtr> MemListener::Accepted() const {
  std::vector<MemConnPtr> live;
  for (const auto& w : state_->accepted) {
    if (auto c = w.lock()) live.push_back(std::move(c));
  }
  return live;
}

void MemListener::Close() {
  if (state_->closed) return;
  state_->closed = true;
  // A queued end with no other owner is destroyed here and so closed, which its client sees as the
  // peer closing. Connections already accepted carry on.
  state_->queue.clear();
  state_->WakeAll();
}

}  // namespace vp::testing
