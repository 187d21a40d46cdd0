#include "transports/courierlite/courierlite.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <deque>
#include <vector>

#include "core/format.h"
#include "crypto/random.h"
#include "crypto/sha.h"
#include "transports/courierlite/http_client.h"

namespace vp::transports::courierlite {

const Error kErrClosedPipe("io: read/write on closed pipe");
const Error kErrFileClosed("file already closed");

namespace {

// Makes an awaited operation return its error code instead of throwing. The timers here are woken
// by cancellation, so an aborted wait is a normal result.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

const Error& NotSupported() {
  static const Error kNotSupported =
      Error::Wrap("courier_lite: operation not supported", vp::kErrNotSupported);
  return kNotSupported;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Where the requests of a session go: the URL with the front in place of its
// host part, and the URL's own host part in the Host header.
Result<HttpTarget> NewHttpTarget(const ClientArgs& args) {
  const auto& u = args.url;
  HttpTarget t;
  t.tls = u.scheme_id() == boost::urls::scheme::https;
  const std::string default_port = t.tls ? "443" : "80";
  t.host_header = std::string(u.encoded_host_and_port());
  t.host = std::string(u.host_address());
  t.port = std::string(u.port());
  if (!args.front.empty()) {
    auto a = boost::urls::parse_authority(args.front);
    if (!a || a->has_userinfo() || a->host_address().empty()) {
      return Fail(Errorf("invalid front: '%s'", args.front));
    }
    t.host = std::string(a->host_address());
    t.port = std::string(a->port());
  }
  if (t.host.empty()) return Fail("http: no Host in request URL");
  if (t.port.empty()) t.port = default_port;
  t.request_target = std::string(u.encoded_path());
  if (t.request_target.empty()) t.request_target = "/";
  if (u.has_query()) t.request_target += "?" + std::string(u.encoded_query());
  return t;
}

// Wakes every coroutine waiting on it; each then re-checks what it waits for.
// All users run on one executor, so a check followed by Wait cannot miss a
// Notify.
class Signal {
 public:
  // The expiry is the largest time point, so in practice a wait ends by cancellation.
  explicit Signal(const asio::any_io_executor& ex)
      : timer_(ex, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> Wait() { (void)co_await timer_.async_wait(kUseTuple); }
  // Wakes those already waiting and leaves nothing behind for later waiters, which is why callers
  // test their condition in a loop around Wait.
  void Notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

using Chunk = std::vector<uint8_t>;

// A bounded queue of byte buffers that can be closed.
struct ChunkQueue {
  std::deque<Chunk> items;
  bool closed = false;
  // Nothing enforces the bound on a push; producers wait while this is true before they add an
  // item.
  bool Full() const { return items.size() >= kMaxChanBacklog; }
};

// What the connection object and its worker share.
struct ConnState {
  ConnState(const asio::any_io_executor& ex, std::shared_ptr<const ClientArgs> a, std::string id,
            net::DialFunc dial, Timing tm)
      : executor(ex),
        args(std::move(a)),
        session_id(std::move(id)),
        transport(ex, std::move(dial)),
        timing(tm),
        changed(ex),
        wake(ex) {}

  asio::any_io_executor executor;
  std::shared_ptr<const ClientArgs> args;
  std::string session_id;
  HttpClient transport;
  Timing timing;
  // Holds a MakeTarget failure until the first RoundTrip returns it, which ends the worker.
  Result<HttpTarget> target = Fail("unset");

  bool close_signalled = false;  // workerCloseChan
  ChunkQueue worker_wr_chan;
  ChunkQueue worker_rd_chan;
  Signal changed;           // any queue or the close signal changed
  asio::steady_timer wake;  // the worker's poll timer, cut short by a write or Close

  // Both timers are needed: the worker sleeps on wake between polls but on changed while the read
  // queue is full, and readers and writers wait on changed.
  void NotifyAll() {
    changed.Notify();
    wake.cancel();
  }

  // The once-guarded close: true for the first call only.
  bool CloseOnce() {
    if (close_signalled) return false;
    close_signalled = true;
    NotifyAll();
    return true;
  }
};

// Requeues the calling coroutine behind work that is already ready on the executor, so a loop that
// never has to wait still lets its peers run.
asio::awaitable<void> YieldNow() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// One exchange, repeated after a non-200 answer.
asio::awaitable<Result<Chunk>> RoundTrip(ConnState& st, std::span<const uint8_t> snd_buf) {
  if (!st.target) co_return Fail(st.target.error());
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Session-Id", st.session_id}};
  std::optional<Error> last;
  for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
    auto r = co_await st.transport.Post(*st.target, snd_buf, headers, kMaxPayloadLength);
    // A transport error ends the exchange at once; the loop repeats only for a status other than
    // 200.
    if (!r) co_return Fail(r.error());
    if (r->status == 200) {
      if (r->body_error) co_return Fail(*r->body_error);
      co_return std::move(r->body);
    }
    last = Errorf("status code was %d, not %d", r->status, 200);
    // No pause follows the last attempt: 10 attempts have 9 pauses between them, 270 s with the
    // default delay.
    if (attempt + 1 < kMaxRetries) {
      asio::steady_timer t(st.executor, st.timing.retry_delay);
      (void)co_await t.async_wait(kUseTuple);
    }
  }
  // last is set by now, since the loop runs at least once and gets here only through non-200
  // answers.
  co_return Fail(*last);
}

// Takes the shared_ptr by value so the state outlives the CourierConn. One exchange runs at a
// time, which keeps the stream's bytes in order both ways.
asio::awaitable<void> IoWorker(std::shared_ptr<ConnState> st) {
  auto interval = st->timing.init_poll_interval;
  Chunk snd_buf;  // the carried-over bytes, then what this pass adds
  for (;;) {
    if (st->close_signalled) break;
    // No suspension lies between this check and the wait, so a write cannot slip in unnoticed.
    // Carried-over bytes never wait here, because a pass that sent something leaves interval at
    // zero.
    if (st->worker_wr_chan.items.empty() && interval > std::chrono::nanoseconds::zero()) {
      st->wake.expires_after(interval);
      (void)co_await st->wake.async_wait(kUseTuple);
      if (st->close_signalled) break;
    }
    auto take = [&] {
      Chunk c = std::move(st->worker_wr_chan.items.front());
      st->worker_wr_chan.items.pop_front();
      if (snd_buf.empty()) {
        snd_buf = std::move(c);  // the common case: one chunk, not copied again
      } else {
        snd_buf.insert(snd_buf.end(), c.begin(), c.end());
      }
      // Frees a slot for a writer held up by a full queue.
      st->changed.Notify();
    };
    if (!st->worker_wr_chan.items.empty()) take();
    while (!st->worker_wr_chan.items.empty() && snd_buf.size() < kMaxPayloadLength) take();

    // Two queued chunks of 40000 bytes merge into 80000: 65536 go out now and 14464 stay for the
    // next pass. When nothing is buffered n is 0 and the request is an empty poll.
    const size_t n = std::min(snd_buf.size(), kMaxPayloadLength);
    auto r = co_await RoundTrip(*st, std::span<const uint8_t>(snd_buf.data(), n));
    if (!r) break;
    // Dropped only after success. The span given to RoundTrip points into snd_buf, and a retry
    // sends the same bytes again, so the buffer must stay untouched until then.
    snd_buf.erase(snd_buf.begin(), snd_buf.begin() + static_cast<ptrdiff_t>(n));

    if (!r->empty()) {
      while (st->worker_rd_chan.Full() && !st->close_signalled) co_await st->changed.Wait();
      // The wait for room also ends on a close, and then this body is discarded. Until there is
      // room no further request goes out, so a slow reader holds back the polling.
      if (st->close_signalled) break;
      st->worker_rd_chan.items.push_back(std::move(*r));
      st->changed.Notify();
      interval = std::chrono::nanoseconds::zero();
    } else if (n > 0) {
      interval = std::chrono::nanoseconds::zero();
    } else {
      // Reached only when the request and the answer were both empty.
      interval = NextPollInterval(interval, st->timing);
    }
    co_await YieldNow();
  }
  // The closed flags are set before the wake-up so that woken readers and writers see them.
  // NotifyAll is called separately below because CloseOnce does nothing if Close came first.
  st->worker_rd_chan.closed = true;
  st->worker_wr_chan.closed = true;
  st->CloseOnce();
  st->NotifyAll();
  // The session is over: its kept-alive connection has nothing more to carry.
  st->transport.CloseIdle();
}

class Conn final : public net::Conn {
 public:
  explicit Conn(std::shared_ptr<ConnState> st) : st_(std::move(st)) {}
  // A connection dropped without Close still stops its worker.
  ~Conn() override { st_->CloseOnce(); }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> p) override {
    // Keeps the shared state alive across the waits below.
    auto st = st_;
    if (p.empty()) co_return 0;
    if (rd_buf_.empty()) {
      // Close ends a pending Read at once: the exchange in progress, if any,
      // may take as long as the server likes.
      while (st->worker_rd_chan.items.empty()) {
        // Tested only once the queue is empty, so bodies received before the end can still be
        // read.
        if (st->worker_rd_chan.closed || st->close_signalled) co_return Fail(kErrClosedPipe);
        co_await st->changed.Wait();
      }
      // The worker queues only non-empty bodies, so a Read into a non-empty span returns at least
      // one byte or an error.
      rd_buf_ = std::move(st->worker_rd_chan.items.front());
      st->worker_rd_chan.items.pop_front();
      rd_off_ = 0;
      st->changed.Notify();
    }
    // One call never joins two bodies: a 1000-byte body read with a 600-byte span gives 600, then
    // 400.
    size_t n = std::min(p.size(), rd_buf_.size() - rd_off_);
    std::copy_n(rd_buf_.begin() + static_cast<ptrdiff_t>(rd_off_), n, p.begin());
    rd_off_ += n;
    if (rd_off_ == rd_buf_.size()) {
      // An empty rd_buf_ is what makes the next Read fetch from the queue; assigning a new Chunk
      // also lets go of the old storage.
      rd_buf_ = Chunk();
      rd_off_ = 0;
    }
    co_return n;
  }

  // Success means the bytes are queued, not that the server has them; a later failed exchange
  // shows up as kErrClosedPipe on following calls.
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto st = st_;
    if (st->close_signalled) co_return Fail(kErrClosedPipe);
    if (b.empty()) co_return 0;
    // Copied because the chunk stays queued after the caller has its buffer back.
    Chunk c(b.begin(), b.end());
    if (!co_await EnqueueWrite(*st, std::move(c))) co_return Fail(kErrClosedPipe);
    co_await YieldNow();
    co_return b.size();
  }

  void Close() override { (void)CloseResult(); }
  // Close with its result: the first call succeeds, later ones fail.
  Result<void> CloseResult() {
    if (!st_->CloseOnce()) return Fail(kErrFileClosed);
    return {};
  }

  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return st_->args->String(); }
  Result<void> SetDeadline(net::TimePoint) override { return Fail(NotSupported()); }
  Result<void> SetReadDeadline(net::TimePoint) override { return Fail(NotSupported()); }
  Result<void> SetWriteDeadline(net::TimePoint) override { return Fail(NotSupported()); }
  asio::any_io_executor Executor() const override { return st_->executor; }

 private:
  static asio::awaitable<bool> EnqueueWrite(ConnState& st, Chunk c) {
    while (st.worker_wr_chan.Full() && !st.worker_wr_chan.closed && !st.close_signalled) {
      co_await st.changed.Wait();
    }
    // The wait may have ended because the session did, so the state is tested again before the
    // push.
    if (st.worker_wr_chan.closed || st.close_signalled) co_return false;
    st.worker_wr_chan.items.push_back(std::move(c));
    st.NotifyAll();
    co_return true;
  }

  std::shared_ptr<ConnState> st_;
  Chunk rd_buf_;  // the unread rest of the last body, from rdOff_
  size_t rd_off_ = 0;
};

class ClientFactory final : public base::ClientFactory {
 public:
  ClientFactory(base::TransportPtr t, Timing tm) : transport_(std::move(t)), timing_(tm) {}
  base::TransportPtr Transport() const override { return transport_; }
  Result<base::ParsedArgsPtr> ParseArgs(const Args& args) const override {
    auto a = NewClientArgs(args);
    if (!a) return Fail(a.error());
    return base::ParsedArgsPtr(*a);
  }
  asio::awaitable<Result<net::ConnPtr>> Dial(std::string network, std::string addr,
                                             net::DialFunc dial,
                                             base::ParsedArgsPtr args) const override;

 private:
  base::TransportPtr transport_;
  Timing timing_;
};

// The connection is returned before any network traffic: the worker's first
// request goes out with the first write or after the first poll interval.
Result<net::ConnPtr> NewConn(const asio::any_io_executor& ex,
                             std::shared_ptr<const ClientArgs> args, net::DialFunc dial,
                             Timing tm) {
  auto id = NewSessionId();
  if (!id) return Fail(id.error());
  auto st = std::make_shared<ConnState>(ex, args, std::move(*id), std::move(dial), tm);
  st->target = NewHttpTarget(*args);
  asio::co_spawn(ex, IoWorker(st), asio::detached);
  return std::make_shared<Conn>(std::move(st));
}

asio::awaitable<Result<net::ConnPtr>> ClientFactory::Dial(std::string network, std::string addr,
                                                          net::DialFunc dial,
                                                          base::ParsedArgsPtr args) const {
  // Where the connection goes is decided by the URL and the front alone.
  (void)network;
  (void)addr;
  auto ca = std::dynamic_pointer_cast<const ClientArgs>(args);
  if (!ca) co_return Fail("invalid argument type for args");
  auto ex = co_await asio::this_coro::executor;
  co_return NewConn(ex, std::move(ca), std::move(dial), timing_);
}

}  // namespace

std::string ClientArgs::String() const {
  return "courier_lite:" + front + ":" + std::string(url.buffer());
}

Result<std::shared_ptr<const ClientArgs>> NewClientArgs(const Args& args) {
  auto raw = args.Get("url");
  if (!raw) return Fail(Errorf("missing argument '%s'", "url"));
  auto parsed = boost::urls::parse_uri_reference(*raw);
  if (!parsed) return Fail(Errorf("malformed url: '%s'", *raw));
  std::string scheme = Lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return Fail(Errorf("invalid scheme: '%s'", scheme));
  auto a = std::make_shared<ClientArgs>();
  a->url = *parsed;
  a->front = args.Get("front").value_or("");
  return std::shared_ptr<const ClientArgs>(std::move(a));
}

Result<std::string> NewSessionId() {
  std::array<uint8_t, 64> seed;
  crypto::RandomBytes(seed);
  auto digest = crypto::Sha256(seed);
  return HexEncode(std::span<const uint8_t>(digest.data(), 16));
}

Result<base::ClientFactoryPtr> Transport::ClientFactory(const std::string& state_dir) const {
  (void)state_dir;  // the client keeps no state
  return std::make_shared<courierlite::ClientFactory>(shared_from_this(), timing_);
}

Result<base::ServerFactoryPtr> Transport::ServerFactory(const std::string&,
                                                        const std::optional<vp::Args>&) const {
  return Fail("server not supported");
}

std::chrono::nanoseconds NextPollInterval(std::chrono::nanoseconds cur, const Timing& tm) {
  // Zero needs its own case, as multiplying would keep it at zero. With the defaults the idle
  // waits run 100, 150, 225, 337.5 ms and so on; the step after about 3.84 s would be 5.77 s and
  // is capped at 5 s.
  if (cur == std::chrono::nanoseconds::zero()) return tm.init_poll_interval;
  auto grown = std::chrono::nanoseconds(
      static_cast<int64_t>(static_cast<double>(cur.count()) * kPollIntervalGrowth));
  return std::min(grown, tm.max_poll_interval);
}

Result<void> CloseConn(net::Conn& conn) {
  auto* c = dynamic_cast<Conn*>(&conn);
  if (c == nullptr) Panic("BUG: CloseConn on a connection of another transport");
  return c->CloseResult();
}

base::TransportPtr NewTransport(Timing timing) {
  return std::make_shared<Transport>(timing);
}

}  // namespace vp::transports::courierlite
