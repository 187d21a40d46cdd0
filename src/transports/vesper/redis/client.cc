#include "transports/vesper/redis/client.h"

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
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <thread>
#include <vector>

#include "core/format.h"

namespace vp::transports::vesper::redis {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadChunk = 16 * 1024;
// What a reply's header (type byte, length, CRLFs) adds to its text.
constexpr size_t kReplyOverhead = 32;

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

// hiredis parses; these build the reply objects, so that no reply longer
// than the bound and no array (none of our commands gets one, and hiredis
// would allocate its elements before a single one arrives) is ever made.
// Refusing one makes hiredis fail the parse; `refused` says why.
struct ReaderBounds {
  size_t max_reply_bytes;
  const char* refused = nullptr;
};

ReaderBounds* BoundsOf(const redisReadTask* task) {
  return static_cast<ReaderBounds*>(task->privdata);
}

void* NewString(const redisReadTask* task, char* str, size_t len) {
  ReaderBounds* b = BoundsOf(task);
  if (len > b->max_reply_bytes) {
    b->refused = "a reply longer than the bound";
    return nullptr;
  }
  auto* r = new Reply;
  r->type = task->type == REDIS_REPLY_STATUS  ? ReplyType::kStatus
            : task->type == REDIS_REPLY_ERROR ? ReplyType::kError
                                              : ReplyType::kString;
  r->text.assign(str, len);
  return r;
}

void* NewArray(const redisReadTask* task, int) {
  BoundsOf(task)->refused = "an array reply";
  return nullptr;
}

void* NewInteger(const redisReadTask*, long long value) {
  auto* r = new Reply;
  r->type = ReplyType::kInteger;
  r->integer = value;
  return r;
}

void* NewNil(const redisReadTask*) {
  return new Reply;
}

void FreeReply(void* r) {
  delete static_cast<Reply*>(r);
}

redisReplyObjectFunctions reply_functions = {NewString, NewArray, NewInteger, NewNil, FreeReply};

struct ReaderDeleter {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};

// hiredis' reader over our reply objects, with the bound on what it may
// buffer towards one reply.
class ReplyReader {
 public:
  explicit ReplyReader(size_t max_reply_bytes)
      : bounds_{max_reply_bytes}, reader_(redisReaderCreateWithFunctions(&reply_functions)) {
    if (!reader_) Panic("BUG: redisReaderCreateWithFunctions failed");
    reader_->privdata = &bounds_;
  }

  // The next complete reply, none when more bytes are needed, or the
  // protocol error.
  Result<std::optional<Reply>> Next() {
    void* r = nullptr;
    if (redisReaderGetReply(reader_.get(), &r) != REDIS_OK) {
      return Fail(bounds_.refused != nullptr ? bounds_.refused : "a malformed reply");
    }
    if (r == nullptr) return std::optional<Reply>();
    std::unique_ptr<Reply> reply(static_cast<Reply*>(r));
    return std::optional<Reply>(std::move(*reply));
  }

  Result<void> Feed(std::span<const char> bytes) {
    if (redisReaderFeed(reader_.get(), bytes.data(), bytes.size()) != REDIS_OK) {
      return Fail("a malformed reply");
    }
    return {};
  }

  // Bytes received and not yet part of a reply.
  size_t Buffered() const { return reader_->len - reader_->pos; }
  bool TooMuchBuffered() const { return Buffered() > bounds_.max_reply_bytes + kReplyOverhead; }

 private:
  ReaderBounds bounds_;
  std::unique_ptr<redisReader, ReaderDeleter> reader_;
};

bool IsIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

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

// Everything below runs on the connection thread unless it says otherwise.
struct Client::Impl {
  // One connection to Redis, from connect to close.
  struct Connection {
    std::unique_ptr<Stream> stream;
    struct InFlight {
      Done done;
      ReplyTypes accepted;
      Clock::time_point sent;
    };
    std::deque<InFlight> in_flight;
    std::string out, writing_buf;
    bool writing = false;
    bool ready = false;  // AUTH/SELECT/PING answered
    bool closed = false;
    bool lied = false;  // closed for breaking the protocol
    std::string why_closed;

    void Close(std::string why) {
      if (closed) return;
      closed = true;
      why_closed = std::move(why);
      if (stream) stream->Close();
    }
    void CloseForLying(std::string why) {
      if (!closed) lied = true;
      Close(std::move(why));
    }
  };

  Impl(ClientOptions o, EventHandler e)
      : opts(std::move(o)),
        on_event(std::move(e)),
        work(asio::make_work_guard(ioc)),
        backoff_timer(ioc) {}

  void Report(Event::Kind kind, std::string why = {}) {
    if (on_event) on_event(Event{kind, std::move(why)});
  }

  void Submit(std::string cmd, ReplyTypes accepted, Done done) {
    if (!conn || !conn->ready || conn->closed) {
      done(std::nullopt);
      return;
    }
    conn->in_flight.push_back({std::move(done), accepted, Clock::now()});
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
      Report(Event::Kind::kRestored);
    } else if (health == Health::kUnknown) {
      Report(Event::Kind::kConnected);
    }
    health = Health::kUp;
  }

  // `keep_trying`: the connection stays in use (Redis answered, but with an
  // error); otherwise requests are refused at once until it is replaced.
  void NoteDown(const std::string& why, bool keep_trying) {
    usable.store(keep_trying);
    if (health != Health::kDown) Report(Event::Kind::kUnavailable, why);
    health = Health::kDown;
  }

  // Reads until `reader` holds a complete reply; none once `c` is closed.
  asio::awaitable<std::optional<Reply>> NextReply(Connection& c, ReplyReader& reader,
                                                  std::vector<char>& buf) {
    for (;;) {
      auto r = reader.Next();
      if (!r) {
        c.CloseForLying(r.error().Message());
        co_return std::nullopt;
      }
      if (*r) co_return std::move(**r);
      if (reader.TooMuchBuffered()) {
        c.CloseForLying(Sprintf("a reply longer than %d bytes", opts.max_reply_bytes));
        co_return std::nullopt;
      }
      // Between replies nothing may arrive that no request asked for.
      if (reader.Buffered() > 0 && c.ready && c.in_flight.empty()) {
        c.CloseForLying("bytes that answer no request");
        co_return std::nullopt;
      }
      auto [ec, n] = co_await c.stream->ReadSome(buf);
      if (ec) {
        c.Close(ec == asio::error::eof ? "connection closed by the server" : ec.message());
        co_return std::nullopt;
      }
      if (auto f = reader.Feed(std::span<const char>(buf.data(), n)); !f) {
        c.CloseForLying(f.error().Message());
        co_return std::nullopt;
      }
      if (c.ready && c.in_flight.empty()) {
        c.CloseForLying("bytes that answer no request");
        co_return std::nullopt;
      }
    }
  }

  // Opens the stream of `c` within the connect time-out.
  asio::awaitable<error_code> Open(Connection& c) {
    const auto& t = opts.target;
    if (t.kind == Target::Kind::kUnix) {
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
    if (t.kind == Target::Kind::kTls) {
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
  asio::awaitable<std::string> Connect(std::shared_ptr<Connection> c, ReplyReader& reader,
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
      if (r->type == ReplyType::kError) {
        // Redis error texts never echo the password.
        c->Close(r->text);
        co_return c->why_closed;
      }
      if (r->type != ReplyType::kStatus) {
        c->CloseForLying("a reply of the wrong type");
        co_return c->why_closed;
      }
    }
    guard.cancel();
    if (c->closed) co_return c->why_closed;
    if (reader.Buffered() > 0) {
      c->CloseForLying("bytes that answer no request");
      co_return c->why_closed;
    }
    c->ready = true;
    co_return std::string();
  }

  // Matches replies to requests, in order, until the connection ends.
  asio::awaitable<void> ReadLoop(std::shared_ptr<Connection> c, ReplyReader& reader,
                                 std::vector<char>& buf) {
    for (;;) {
      auto r = co_await NextReply(*c, reader, buf);
      if (!r) co_return;
      if (c->in_flight.empty()) {
        c->CloseForLying("bytes that answer no request");
        co_return;
      }
      auto f = std::move(c->in_flight.front());
      c->in_flight.pop_front();
      if (!f.accepted.Has(r->type)) {
        f.done(std::nullopt);
        c->CloseForLying("a reply of the wrong type");
        co_return;
      }
      if (r->type == ReplyType::kError) {
        // Out of memory, a read-only replica, ...: the command was not
        // carried out. Keep asking; the next success ends the outage.
        NoteDown(r->text, true);
      } else {
        NoteUp();
      }
      f.done(std::move(*r));
    }
  }

  // Replaces a connection whose oldest request has waited past the request
  // time-out: its callers have given up, and so does the client.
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
      ReplyReader reader(opts.max_reply_bytes);
      auto c = std::make_shared<Connection>();
      conn = c;
      auto why = co_await Connect(c, reader, buf);
      if (why.empty()) {
        backoff = opts.min_backoff;
        // After a lie, the outage ends with the first command answered, not
        // with the PONG, so that a server that lies after every PONG is
        // reported once rather than at every reconnection.
        if (distrust) {
          usable.store(true);
        } else {
          NoteUp();
        }
        asio::co_spawn(ioc, Watchdog(c), asio::detached);
        co_await ReadLoop(c, reader, buf);
        why = c->why_closed;
      }
      c->Close(why);
      distrust = c->lied;
      conn.reset();
      for (auto& f : c->in_flight) f.done(std::nullopt);
      c->in_flight.clear();
      if (stopping) break;
      NoteDown(why, false);

      backoff_timer.expires_after(backoff);
      co_await backoff_timer.async_wait(kUseTuple);
      backoff = std::min(backoff * 2, opts.max_backoff);
    }
  }

  enum class Health { kUnknown, kUp, kDown };

  ClientOptions opts;
  EventHandler on_event;
  // Declared before everything that does I/O on it, so destroyed after.
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::optional<ssl::context> tls_ctx;
  asio::steady_timer backoff_timer;
  std::shared_ptr<Connection> conn;
  std::string tls_failure;
  Health health = Health::kUnknown;
  // The last connection broke the protocol.
  bool distrust = false;
  bool stopping = false;
  // Read by callers to skip the round trip while there is no connection.
  std::atomic<bool> usable{false};
  std::thread thread;
};

Result<std::unique_ptr<Client>> Client::New(ClientOptions options, EventHandler on_event) {
  auto impl = std::make_unique<Impl>(std::move(options), std::move(on_event));
  const Target& t = impl->opts.target;
  if (t.kind == Target::Kind::kTls) {
    impl->tls_ctx.emplace(ssl::context::tls_client);
    auto& ctx = *impl->tls_ctx;
    error_code ec;
    if (t.ca_file.empty()) {
      // The default paths honour SSL_CERT_FILE and SSL_CERT_DIR.
      SSL_CTX_set_default_verify_paths(ctx.native_handle());
    } else {
      ctx.load_verify_file(t.ca_file, ec);
      if (ec) return Fail(Sprintf("cannot load CA file %q: %s", t.ca_file, ec.message()));
    }
    ctx.set_verify_mode(ssl::verify_peer);
  }
  Impl* raw = impl.get();
  asio::co_spawn(raw->ioc, raw->Run(), asio::detached);
  raw->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  // Coroutines still suspended on the connection thread are destroyed with
  // its io_context; none of them owns the client.
  impl_->ioc.stop();
  impl_->thread.join();
}

void Client::Send(std::string command, ReplyTypes accepted, Done done) {
  Impl* impl = impl_.get();
  asio::post(impl->ioc,
             [impl, cmd = std::move(command), accepted, done = std::move(done)]() mutable {
               impl->Submit(std::move(cmd), accepted, std::move(done));
             });
}

bool Client::Usable() const {
  return impl_->usable.load();
}

const ClientOptions& Client::Options() const {
  return impl_->opts;
}

}  // namespace vp::transports::vesper::redis
