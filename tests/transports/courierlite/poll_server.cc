#include "transports/courierlite/poll_server.h"

#include <zlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <deque>

namespace vp::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Errors come back as the first tuple element instead of being thrown, so an ordinary disconnect
// just ends the coroutine that meets it.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kMaxAnswer = 65536;

// Adding 16 to the window bits makes zlib write a gzip header and trailer. The buffer is sized by
// deflateBound, so one Z_FINISH call takes all the input, and the unused tail is cut off: with 100
// bytes of room and avail_out left at 60, 40 are kept.
std::string GzipCompress(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

struct Session {
  explicit Session(asio::any_io_executor ex) : sock(ex) {}
  tcp::socket sock;
  std::string pending;  // what the target sent, not yet answered
  bool connected = false;
};

struct PollServer::Impl {
  // Declared first so that it outlives the acceptors and session sockets built on it.
  asio::io_context ctx{1};
  tcp::acceptor http{ctx}, echo{ctx};
  std::string target;
  std::thread thread;

  // Guards the fields from records to filler, which the test's thread and the server thread both
  // use.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Record> records;
  int connections = 0;
  size_t received = 0;
  int fail_count = 0, fail_status = 503;
  // An optional, so that an empty body can be forced too.
  std::optional<std::string> next_body;
  bool gzip = false, keep_alive = true, silent_close = false, chunked = false, truncated = false,
       false_gzip = false;
  std::chrono::milliseconds delay{0};
  size_t filler = 0;

  // Touched by the server thread only.
  std::map<std::string, std::shared_ptr<Session>> sessions;

  asio::awaitable<void> EchoConn(tcp::socket s) {
    std::vector<char> buf(65536);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUseTuple);
      if (ec) co_return;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kUseTuple);
      if (wec) co_return;
    }
  }

  asio::awaitable<void> EchoAccept() {
    for (;;) {
      auto [ec, s] = co_await echo.async_accept(kUseTuple);
      if (ec) co_return;
      asio::co_spawn(ctx, EchoConn(std::move(s)), asio::detached);
    }
  }

  // Reads whether or not a request is waiting, so pending also collects data that comes between
  // polls. The shared pointer keeps the session alive while the read is suspended.
  static asio::awaitable<void> Pump(std::shared_ptr<Session> s) {
    std::vector<char> buf(65536);
    for (;;) {
      auto [ec, n] = co_await s->sock.async_read_some(asio::buffer(buf), kUseTuple);
      if (ec) co_return;
      s->pending.append(buf.data(), n);
    }
  }

  asio::awaitable<std::shared_ptr<Session>> SessionFor(const std::string& id) {
    // A new id inserts a null pointer here. The reference stays good across the connect below,
    // because inserting into a std::map does not move its nodes and nothing erases them.
    auto& s = sessions[id];
    if (s) co_return s;
    s = std::make_shared<Session>(ctx.get_executor());
    auto colon = target.rfind(':');
    tcp::endpoint ep(asio::ip::make_address(target.substr(0, colon)),
                     static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
    // A failed connect leaves the session in the map with connected false; later requests of that
    // id get it back and no second connect is tried.
    auto [ec] = co_await s->sock.async_connect(ep, kUseTuple);
    if (!ec) {
      s->connected = true;
      asio::co_spawn(ctx, Pump(s), asio::detached);
    }
    co_return s;
  }

  asio::awaitable<void> Serve(tcp::socket sock, int conn_id) {
    // Kept across requests, since one read may take in bytes of the next request.
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> p;
      p.body_limit(16 << 20);
      auto [ec, n] = co_await http::async_read(sock, buf, p, kUseTuple);
      if (ec) co_return;
      auto& req = p.get();
      Record rec;
      rec.at = Clock::now();
      rec.connection = conn_id;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      rec.session = std::string(req["X-Session-Id"]);
      rec.body = req.body();
      rec.host = std::string(req[http::field::host]);
      // Looked up first because operator[] gives an empty string for a missing field, and the
      // record tells absent from empty.
      if (req.find(http::field::user_agent) != req.end()) {
        rec.user_agent = std::string(req[http::field::user_agent]);
      }
      if (req.find(http::field::content_length) != req.end()) {
        rec.content_length = std::string(req[http::field::content_length]);
      }
      rec.accept_encoding = std::string(req[http::field::accept_encoding]);

      int status = 200;
      std::optional<std::string> forced;
      bool gz, keep, silent, chunk, cut, fake;
      std::chrono::milliseconds hold;
      size_t fill;
      {
        // All settings are copied under one lock, so a change made later does not affect this
        // request. The lock ends before the next co_await; held across it, the test's thread could
        // block on a suspended request.
        std::lock_guard lock(mu);
        ++received;
        // Failures come first and leave next_body in place: after FailNext(2) and NextBody("x"),
        // two requests get 503 and the third gets "x".
        if (fail_count > 0) {
          --fail_count;
          status = fail_status;
        } else if (next_body) {
          forced = std::move(*next_body);
          next_body.reset();
        }
        gz = gzip;
        keep = keep_alive;
        silent = silent_close;
        chunk = chunked;
        cut = truncated;
        fake = false_gzip;
        hold = delay;
        fill = filler;
      }

      std::string answer;
      if (status != 200) {
        answer = "unavailable";
      } else {
        auto s = co_await SessionFor(rec.session);
        if (s->connected && !rec.body.empty()) {
          (void)co_await asio::async_write(s->sock, asio::buffer(rec.body), kUseTuple);
        }
        // Forced and filler answers leave pending alone, and forced wins over filler. Nothing
        // waits for the target's reply to this request's body, so it may appear only in a later
        // answer.
        if (forced) {
          answer = std::move(*forced);
        } else if (fill > 0) {
          answer.assign(fill, 'f');
        } else {
          // With 70000 bytes pending, this answer takes 65536 and leaves 4464.
          size_t take = std::min(s->pending.size(), kMaxAnswer);
          answer = s->pending.substr(0, take);
          s->pending.erase(0, take);
        }
      }
      // The answer is already taken, so data arriving during the wait is left for a later request.
      if (hold.count() > 0) {
        asio::steady_timer t(ctx, hold);
        (void)co_await t.async_wait(kUseTuple);
      }

      http::response<http::string_body> res{static_cast<http::status>(status), 11};
      rec.status = status;
      // Measured before the moves below, after which answer no longer holds the body.
      rec.answer_size = status == 200 ? answer.size() : 0;
      if (fake && status == 200) {
        res.set(http::field::content_encoding, "gzip");
        res.body() = std::move(answer);
      } else if (gz && status == 200) {
        // An empty answer stays empty, labelled all the same, as some servers do.
        res.set(http::field::content_encoding, "gzip");
        res.body() = answer.empty() ? std::string() : GzipCompress(answer);
      } else {
        res.body() = std::move(answer);
      }
      res.keep_alive(keep && req.keep_alive());
      // A 5-byte body is announced as 105 bytes. Setting silent closes the socket after the write,
      // so the client sees the body end early instead of waiting for the rest. This wins over
      // chunked.
      if (cut) {
        res.content_length(res.body().size() + 100);
        silent = true;
      } else if (chunk) {
        res.chunked(true);
      } else {
        res.prepare_payload();
      }
      // Recorded before it is sent, so that the record exists by the time
      // the client has the answer.
      rec.answered = Clock::now();
      {
        std::lock_guard lock(mu);
        records.push_back(std::move(rec));
      }
      cv.notify_all();
      auto [wec, wn] = co_await http::async_write(sock, res, kUseTuple);
      if (wec || !res.keep_alive() || silent) {
        boost::system::error_code ignore;
        sock.shutdown(tcp::socket::shutdown_both, ignore);
        co_return;
      }
    }
  }

  asio::awaitable<void> HttpAccept() {
    for (;;) {
      auto [ec, s] = co_await http.async_accept(kUseTuple);
      if (ec) co_return;
      int id;
      {
        std::lock_guard lock(mu);
        id = ++connections;
      }
      asio::co_spawn(ctx, Serve(std::move(s), id), asio::detached);
    }
  }
};

PollServer::PollServer(std::string target) : impl_(std::make_unique<Impl>()) {
  tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
  for (auto* a : {&impl_->http, &impl_->echo}) {
    a->open(any.protocol());
    a->set_option(tcp::acceptor::reuse_address(true));
    a->bind(any);
    a->listen();
  }
  port_ = impl_->http.local_endpoint().port();
  echo_port_ = impl_->echo.local_endpoint().port();
  impl_->target = target.empty() ? EchoAddr() : target;
  asio::co_spawn(impl_->ctx, impl_->HttpAccept(), asio::detached);
  asio::co_spawn(impl_->ctx, impl_->EchoAccept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ctx.run(); });
}

PollServer::~PollServer() {
  impl_->ctx.stop();
  impl_->thread.join();
}

void PollServer::FailNext(int count, int status) {
  std::lock_guard lock(impl_->mu);
  impl_->fail_count = count;
  impl_->fail_status = status;
}
void PollServer::NextBody(std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->next_body = std::move(body);
}
void PollServer::SetGzip(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->gzip = on;
}
void PollServer::SetKeepAlive(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->keep_alive = on;
}
void PollServer::SetFalseGzip(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->false_gzip = on;
}
void PollServer::SetTruncated(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->truncated = on;
}
void PollServer::SetChunked(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->chunked = on;
}
void PollServer::SetSilentClose(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->silent_close = on;
}
void PollServer::SetDelay(std::chrono::milliseconds d) {
  std::lock_guard lock(impl_->mu);
  impl_->delay = d;
}
void PollServer::SetFiller(size_t n) {
  std::lock_guard lock(impl_->mu);
  impl_->filler = n;
}

std::vector<PollServer::Record> PollServer::Records() {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

// Counted as soon as a request is read, so it runs ahead of Records() while an answer is held.
size_t PollServer::Received() {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

int PollServer::Connections() {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

bool PollServer::WaitFor(const std::function<bool(const std::vector<Record>&)>& pred,
                         std::chrono::milliseconds limit) {
  // The predicate runs with the mutex held, so it must not call this object's locking methods. It
  // is tested once before waiting, so records already there count, and false means the limit
  // passed first.
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return pred(impl_->records); });
}

}  // namespace vp::testing
