#include "transports/vesper/sharedreplay/shared_replay.h"

#include <hiredis/hiredis.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "core/format.h"
#include "crypto/hkdf.h"
#include "crypto/hmac.h"

namespace vp::transports::vesper::sharedreplay {

namespace asio = boost::asio;
namespace log = common::log;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kDigestLabel = "vesper shared replay filter digest key v1";
// 16 bytes of HMAC-SHA256 keep keys short; a collision among the entries of
// one window is out of reach.
constexpr size_t kDigestBytes = 16;
constexpr size_t kReadChunk = 16 * 1024;

// One byte stream to Redis: TCP, TLS over TCP or a Unix socket.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual asio::awaitable<std::tuple<error_code, size_t>> ReadSome(std::span<char> buf) = 0;
  virtual asio::awaitable<error_code> WriteAll(std::span<const char> buf) = 0;
  // Makes pending operations fail at once; idempotent.
  virtual void Close() = 0;
};

template <typename S>
class AsioStream final : public Stream {
 public:
  template <typename... A>
  explicit AsioStream(A&&... a) : s_(std::forward<A>(a)...) {}
  S& Get() { return s_; }

  asio::awaitable<std::tuple<error_code, size_t>> ReadSome(std::span<char> buf) override {
    co_return co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), kUseTuple);
  }
  asio::awaitable<error_code> WriteAll(std::span<const char> buf) override {
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(buf.data(), buf.size()), kUseTuple);
    (void)n;
    co_return ec;
  }
  void Close() override {
    error_code ignored;
    s_.lowest_layer().close(ignored);
  }

 private:
  S s_;
};

using TcpStream = AsioStream<tcp::socket>;
using TlsStream = AsioStream<ssl::stream<tcp::socket>>;
using UnixStream = AsioStream<asio::local::stream_protocol::socket>;

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

struct ReaderDeleter {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};

std::string FormatCommand(std::initializer_list<std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* out = nullptr;
  int n = redisFormatCommandArgv(&out, static_cast<int>(argv.size()), argv.data(), lens.data());
  if (n < 0 || out == nullptr) Panic("BUG: redisFormatCommandArgv failed");
  std::string cmd(out, static_cast<size_t>(n));
  redisFreeCommand(out);
  return cmd;
}

bool IsIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// A request waiting for its verdict, shared by the caller and the
// connection thread. It holds nothing bound to the caller's executor beyond
// that executor itself, which the caller clears when it stops waiting: the
// connection thread may keep (and destroy) a Pending long after its caller,
// and the caller's io_context, are gone.
struct Pending {
  std::mutex mu;
  asio::any_io_executor ex;             // empty once the caller has stopped waiting
  asio::steady_timer* timer = nullptr;  // the caller's; valid while ex is set
  std::optional<Verdict> verdict;
};

// Hands the verdict over and wakes the caller, unless it has given up.
void Complete(const std::shared_ptr<Pending>& p, Verdict v) {
  std::lock_guard lock(p->mu);
  if (!p->ex) return;
  p->verdict = v;
  // Posted while the caller still waits, hence while its executor lives.
  asio::post(p->ex, [p] {
    std::lock_guard lock(p->mu);
    if (p->ex) p->timer->cancel();
  });
}

}  // namespace

DigestKey DeriveDigestKey(std::span<const uint8_t> shared_secret) {
  DigestKey key;
  auto info = std::span(reinterpret_cast<const uint8_t*>(kDigestLabel.data()), kDigestLabel.size());
  if (auto r = crypto::HkdfSha256(key, shared_secret, {}, info); !r) {
    Panic(Sprintf("BUG: %s", r.error()));
  }
  return key;
}

// Everything below runs on the connection thread unless it says otherwise.
struct SharedReplayFilter::Impl {
  // One connection to Redis, from connect to close.
  struct Connection {
    std::unique_ptr<Stream> stream;
    struct InFlight {
      std::shared_ptr<Pending> pending;
      Clock::time_point sent;
    };
    std::deque<InFlight> in_flight;
    std::string out, writing_buf;
    bool writing = false;
    bool ready = false;  // AUTH/SELECT/PING answered
    bool closed = false;
    std::string why_closed;

    void Close(std::string why) {
      if (closed) return;
      closed = true;
      why_closed = std::move(why);
      if (stream) stream->Close();
    }
  };

  explicit Impl(SharedReplayOptions o)
      : opts(std::move(o)),
        scrubbed(opts.target.Scrubbed()),
        work(asio::make_work_guard(ioc)),
        backoff_timer(ioc) {}

  // ---- on the caller's thread ----

  std::string KeyFor(std::span<const uint8_t> mac) const {
    auto d = crypto::HmacSha256Sum(opts.key, mac);
    return std::string(kKeyPrefix) + HexEncode(std::span<const uint8_t>(d).first(kDigestBytes));
  }

  // ---- on the connection thread ----

  void Submit(std::shared_ptr<Pending> p, std::string cmd) {
    if (!conn || !conn->ready || conn->closed) {
      Complete(p, Verdict::kUnavailable);
      return;
    }
    conn->in_flight.push_back({std::move(p), Clock::now()});
    conn->out += cmd;
    if (!conn->writing) {
      conn->writing = true;
      asio::co_spawn(ioc, WriteLoop(conn), asio::detached);
    }
  }

  asio::awaitable<void> WriteLoop(std::shared_ptr<Connection> c) {
    // Commands that arrive while a write is under way leave together in the
    // next one.
    while (!c->out.empty() && !c->closed) {
      std::swap(c->out, c->writing_buf);
      auto ec = co_await c->stream->WriteAll(c->writing_buf);
      c->writing_buf.clear();
      if (ec) {
        c->Close(ec.message());
        break;
      }
    }
    c->writing = false;
  }

  void NoteUp() {
    usable.store(true);
    if (health == Health::kDown) {
      log::Noticef("vesper - shared replay filter %s is reachable again: replay checks are shared",
                   scrubbed);
    } else if (health == Health::kUnknown) {
      log::Infof("vesper - shared replay filter %s connected", scrubbed);
    }
    health = Health::kUp;
  }

  // `keep_trying`: the connection stays in use (Redis answered, but with an
  // error); otherwise requests are refused at once until it is replaced.
  void NoteDown(const std::string& why, bool keep_trying) {
    usable.store(keep_trying);
    if (health != Health::kDown) {
      log::Warnf(
          "vesper - shared replay filter %s unavailable (%s): replay checks are local-only until "
          "it is back",
          scrubbed, why);
    }
    health = Health::kDown;
  }

  // Reads replies into `reader` until one is complete.
  asio::awaitable<std::optional<ReplyPtr>> NextReply(Connection& c, redisReader* reader,
                                                     std::vector<char>& buf) {
    for (;;) {
      void* r = nullptr;
      if (redisReaderGetReply(reader, &r) != REDIS_OK) {
        c.Close("malformed reply");
        co_return std::nullopt;
      }
      if (r != nullptr) co_return ReplyPtr(static_cast<redisReply*>(r));
      auto [ec, n] = co_await c.stream->ReadSome(buf);
      if (ec) {
        c.Close(ec == asio::error::eof ? "connection closed by the server" : ec.message());
        co_return std::nullopt;
      }
      if (redisReaderFeed(reader, buf.data(), n) != REDIS_OK) {
        c.Close("malformed reply");
        co_return std::nullopt;
      }
    }
  }

  // Opens the stream of `c` within the connect time-out.
  asio::awaitable<error_code> Open(Connection& c) {
    const auto& t = opts.target;
    if (t.kind == RedisTarget::Kind::kUnix) {
      auto s = std::make_unique<UnixStream>(ioc);
      auto& sock = s->Get();
      c.stream = std::move(s);
      auto [ec] =
          co_await sock.async_connect(asio::local::stream_protocol::endpoint(t.path), kUseTuple);
      co_return ec;
    }

    tcp::resolver resolver(ioc);
    auto [rec, endpoints] =
        co_await resolver.async_resolve(t.host, std::to_string(t.port), kUseTuple);
    if (rec) co_return rec;
    if (c.closed) co_return asio::error::timed_out;

    tcp::socket* sock;
    TlsStream* tls = nullptr;
    if (t.kind == RedisTarget::Kind::kTls) {
      auto s = std::make_unique<TlsStream>(ioc, *tls_ctx);
      tls = s.get();
      sock = &s->Get().next_layer();
      c.stream = std::move(s);
    } else {
      auto s = std::make_unique<TcpStream>(ioc);
      sock = &s->Get();
      c.stream = std::move(s);
    }
    auto [cec, ep] = co_await asio::async_connect(*sock, endpoints, kUseTuple);
    (void)ep;
    if (cec) co_return cec;
    sock->set_option(tcp::no_delay(true));
    if (tls == nullptr) co_return error_code{};

    SSL* h = tls->Get().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(h);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool ok = IsIpLiteral(t.host)
                  ? X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str()) == 1
                  : SSL_set_tlsext_host_name(h, t.host.c_str()) == 1 &&
                        X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), t.host.size()) == 1;
    if (!ok) co_return asio::error::invalid_argument;
    auto [hec] = co_await tls->Get().async_handshake(ssl::stream_base::client, kUseTuple);
    if (hec) {
      long v = SSL_get_verify_result(h);
      if (v != X509_V_OK) tls_failure = X509_verify_cert_error_string(v);
    }
    co_return hec;
  }

  // Connects, authenticates, selects the database and checks with PING that
  // Redis answers. Empty on success, else why not.
  asio::awaitable<std::string> Connect(std::shared_ptr<Connection> c, redisReader* reader,
                                       std::vector<char>& buf) {
    asio::steady_timer guard(ioc);
    guard.expires_after(opts.connect_timeout);
    // The guard only touches `c`, which it keeps alive itself.
    guard.async_wait([c](error_code ec) {
      if (!ec) c->Close("no answer within the connect time-out");
    });

    tls_failure.clear();
    auto ec = co_await Open(*c);
    if (c->closed) co_return c->why_closed;
    if (ec) {
      c->Close(!tls_failure.empty() ? "TLS: " + tls_failure : ec.message());
      co_return c->why_closed;
    }

    const auto& t = opts.target;
    std::string hello;
    int expected = 0;
    if (t.has_password) {
      hello += t.user.empty() ? FormatCommand({"AUTH", t.password})
                              : FormatCommand({"AUTH", t.user, t.password});
      ++expected;
    }
    if (t.db != 0) {
      hello += FormatCommand({"SELECT", std::to_string(t.db)});
      ++expected;
    }
    hello += FormatCommand({"PING"});
    ++expected;
    if (auto wec = co_await c->stream->WriteAll(hello); wec) {
      c->Close(wec.message());
      co_return c->why_closed;
    }
    for (int i = 0; i < expected; ++i) {
      auto r = co_await NextReply(*c, reader, buf);
      if (!r) co_return c->why_closed;
      if ((*r)->type == REDIS_REPLY_ERROR) {
        // Redis error texts never echo the password.
        c->Close(std::string((*r)->str, (*r)->len));
        co_return c->why_closed;
      }
    }
    guard.cancel();
    if (c->closed) co_return c->why_closed;
    c->ready = true;
    co_return std::string();
  }

  // Matches replies to requests, in order, until the connection ends.
  asio::awaitable<void> ReadLoop(std::shared_ptr<Connection> c, redisReader* reader,
                                 std::vector<char>& buf) {
    for (;;) {
      auto r = co_await NextReply(*c, reader, buf);
      if (!r) co_return;
      if (c->in_flight.empty()) {
        c->Close("an answer to no request");
        co_return;
      }
      auto p = std::move(c->in_flight.front().pending);
      c->in_flight.pop_front();
      switch ((*r)->type) {
        case REDIS_REPLY_STATUS:
          Complete(p, Verdict::kFresh);
          NoteUp();
          break;
        case REDIS_REPLY_NIL:
          Complete(p, Verdict::kReplayed);
          NoteUp();
          break;
        case REDIS_REPLY_ERROR:
          // Out of memory, a read-only replica, ...: the command was not
          // recorded. Keep asking; the next success ends the outage.
          Complete(p, Verdict::kUnavailable);
          NoteDown(std::string((*r)->str, (*r)->len), true);
          break;
        default:
          Complete(p, Verdict::kUnavailable);
          c->Close("unexpected reply type");
          co_return;
      }
    }
  }

  // Replaces a connection whose oldest request has waited past the request
  // time-out: its callers have given up, and so does the filter.
  asio::awaitable<void> Watchdog(std::shared_ptr<Connection> c) {
    auto period =
        std::max<std::chrono::milliseconds>(opts.request_timeout / 4, std::chrono::milliseconds(5));
    asio::steady_timer tick(ioc);
    while (!c->closed && !stopping) {
      tick.expires_after(period);
      co_await tick.async_wait(kUseTuple);
      if (c->closed || stopping) break;
      if (!c->in_flight.empty() &&
          Clock::now() - c->in_flight.front().sent > opts.request_timeout) {
        c->Close(Sprintf("no answer within %d ms", opts.request_timeout.count()));
      }
    }
  }

  asio::awaitable<void> Run() {
    auto backoff = opts.min_backoff;
    std::vector<char> buf(kReadChunk);
    while (!stopping) {
      std::unique_ptr<redisReader, ReaderDeleter> reader(redisReaderCreate());
      auto c = std::make_shared<Connection>();
      conn = c;
      auto why = co_await Connect(c, reader.get(), buf);
      if (why.empty()) {
        backoff = opts.min_backoff;
        NoteUp();
        asio::co_spawn(ioc, Watchdog(c), asio::detached);
        co_await ReadLoop(c, reader.get(), buf);
        why = c->why_closed;
      }
      c->Close(why);
      conn.reset();
      for (auto& f : c->in_flight) Complete(f.pending, Verdict::kUnavailable);
      c->in_flight.clear();
      if (stopping) break;
      NoteDown(why, false);

      backoff_timer.expires_after(backoff);
      co_await backoff_timer.async_wait(kUseTuple);
      backoff = std::min(backoff * 2, opts.max_backoff);
    }
  }

  enum class Health { kUnknown, kUp, kDown };

  SharedReplayOptions opts;
  std::string scrubbed;
  // Declared before everything that does I/O on it, so destroyed after.
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::optional<ssl::context> tls_ctx;
  asio::steady_timer backoff_timer;
  std::shared_ptr<Connection> conn;
  std::string tls_failure;
  Health health = Health::kUnknown;
  bool stopping = false;
  // Read by callers to skip the round trip while there is no connection.
  std::atomic<bool> usable{false};
  std::thread thread;
};

Result<std::unique_ptr<SharedReplayFilter>> SharedReplayFilter::New(SharedReplayOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (impl->opts.target.kind == RedisTarget::Kind::kTls) {
    impl->tls_ctx.emplace(ssl::context::tls_client);
    auto& ctx = *impl->tls_ctx;
    error_code ec;
    if (impl->opts.target.ca_file.empty()) {
      // The default paths honour SSL_CERT_FILE and SSL_CERT_DIR.
      SSL_CTX_set_default_verify_paths(ctx.native_handle());
    } else {
      ctx.load_verify_file(impl->opts.target.ca_file, ec);
      if (ec) {
        return Fail(Sprintf("shared replay filter: cannot load CA file %q: %s",
                            impl->opts.target.ca_file, ec.message()));
      }
    }
    ctx.set_verify_mode(ssl::verify_peer);
  }
  Impl* raw = impl.get();
  asio::co_spawn(raw->ioc, raw->Run(), asio::detached);
  raw->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<SharedReplayFilter>(new SharedReplayFilter(std::move(impl)));
}

SharedReplayFilter::SharedReplayFilter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SharedReplayFilter::~SharedReplayFilter() {
  // Coroutines still suspended on the connection thread are destroyed with
  // its io_context; none of them owns the filter.
  impl_->ioc.stop();
  impl_->thread.join();
}

asio::awaitable<Verdict> SharedReplayFilter::TestAndSet(std::span<const uint8_t> mac) {
  if (!impl_->usable.load()) co_return Verdict::kUnavailable;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, impl_->opts.request_timeout);
  auto p = std::make_shared<Pending>();
  p->ex = ex;
  p->timer = &timer;
  auto cmd = FormatCommand(
      {"SET", impl_->KeyFor(mac), "1", "NX", "PX", std::to_string(impl_->opts.ttl.count())});
  Impl* impl = impl_.get();
  asio::post(impl->ioc, [impl, p, cmd = std::move(cmd)]() mutable {
    impl->Submit(std::move(p), std::move(cmd));
  });
  // The answer cancels the timer; otherwise the time-out ends the wait, and
  // an answer arriving later finds nobody waiting.
  co_await timer.async_wait(kUseTuple);
  Verdict v;
  {
    std::lock_guard lock(p->mu);
    p->ex = asio::any_io_executor();
    p->timer = nullptr;
    v = p->verdict.value_or(Verdict::kUnavailable);
  }
  co_return v;
}

std::string SharedReplayFilter::KeyFor(std::span<const uint8_t> mac) const {
  return impl_->KeyFor(mac);
}

bool SharedReplayFilter::Connected() const {
  return impl_->usable.load();
}

const RedisTarget& SharedReplayFilter::Target() const {
  return impl_->opts.target;
}

}  // namespace vp::transports::vesper::sharedreplay
