// courier_lite round trips on loopback beside a raw TCP echo: 64 KiB out and
// the same 64 KiB back, through a session whose server answers each request
// with its own body. The ratio is the cost of one HTTP exchange per payload.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "net/dialer.h"
#include "transports/courierlite/courierlite.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace vp;

// With as_tuple a failed operation returns its error code as the first element instead of
// throwing, so the server loops below end through a plain co_return.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kPayload = 65536;

// On its own thread: an HTTP server that answers every request with its body,
// and a TCP echo server.
class Servers {
 public:
  Servers() {
    tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    for (auto* a : {&http_, &echo_}) {
      a->open(any.protocol());
      a->bind(any);
      a->listen();
    }
    // Both accept loops are queued before the thread starts, because run() returns as soon as its
    // context has no work. The listeners are already bound by then, so a client can connect at
    // once.
    asio::co_spawn(ctx_, AcceptLoop(http_, true), asio::detached);
    asio::co_spawn(ctx_, AcceptLoop(echo_, false), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~Servers() {
    // The accepts are still pending, so run() would not return by itself and join() would block;
    // stop() has to come first.
    ctx_.stop();
    thread_.join();
  }
  std::string HttpAddr() const { return Addr(http_); }
  std::string EchoAddr() const { return Addr(echo_); }

 private:
  static std::string Addr(const tcp::acceptor& a) {
    return "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  asio::awaitable<void> AcceptLoop(tcp::acceptor& a, bool reflect) {
    for (;;) {
      auto [ec, s] = co_await a.async_accept(kUseTuple);
      if (ec) co_return;
      s.set_option(tcp::no_delay(true));
      if (reflect) {
        asio::co_spawn(ctx_, ReflectConn(std::move(s)), asio::detached);
      } else {
        asio::co_spawn(ctx_, EchoConn(std::move(s)), asio::detached);
      }
    }
  }
  // The socket is taken by value, so the coroutine frame owns it and each co_return closes the
  // connection.
  static asio::awaitable<void> ReflectConn(tcp::socket s) {
    // One buffer serves the whole connection: a read may take in bytes past the end of a request,
    // and the next async_read starts from those.
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(s, buf, req, kUseTuple);
      if (ec) co_return;
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() = std::move(req.body());
      res.keep_alive(true);
      // Derives Content-Length from the body, so it has to follow the assignment of the body.
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(s, res, kUseTuple);
      if (wec) co_return;
    }
  }
  static asio::awaitable<void> EchoConn(tcp::socket s) {
    std::vector<char> buf(kPayload);
    for (;;) {
      // A read returns whatever has arrived, so 64 KiB may come back in several pieces; only the n
      // bytes just read are echoed.
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUseTuple);
      if (ec) co_return;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kUseTuple);
      if (wec) co_return;
    }
  }

  asio::io_context ctx_{1};
  tcp::acceptor http_{ctx_}, echo_{ctx_};
  std::thread thread_;
};

// Started by the first caller and shared by both benchmarks. The object is not deleted, so its
// thread runs until the process exits.
Servers& SharedServers() {
  static Servers* s = new Servers;
  return *s;
}

// Writes one payload and reads it back, `iterations` times.
asio::awaitable<void> RoundTrips(net::ConnPtr c, int64_t iterations, bool* ok) {
  std::vector<uint8_t> out(kPayload, 0x5a), in(kPayload);
  for (int64_t i = 0; i < iterations; ++i) {
    if (!co_await c->Write(out)) co_return;
    size_t got = 0;
    while (got < kPayload) {
      auto r = co_await c->Read(std::span(in).subspan(got));
      if (!r) co_return;
      got += *r;
    }
  }
  *ok = true;
}

// Runs the dial and the round trips on this thread's io_context.
void Run(benchmark::State& state, bool courier) {
  asio::io_context ctx(1);
  net::ConnPtr conn;
  bool dialled = false;
  asio::co_spawn(
      ctx,
      [](bool courier, net::ConnPtr* out, bool* done) -> asio::awaitable<void> {
        if (courier) {
          auto f = transports::courierlite::NewTransport()->ClientFactory("");
          Args a;
          a.Add("url", "http://" + SharedServers().HttpAddr() + "/");
          auto parsed = (*f)->ParseArgs(a);
          auto c = co_await (*f)->Dial("tcp", "", net::DirectDialer(), *parsed);
          if (c) *out = *c;
        } else {
          auto c = co_await net::DialTcp("tcp", SharedServers().EchoAddr());
          if (c) *out = *c;
        }
        *done = true;
      }(courier, &conn, &dialled),
      asio::detached);
  while (!dialled) ctx.run_one();
  if (!conn) {
    state.SkipWithError("dial failed");
    return;
  }
  for (auto _ : state) {
    bool ok = false, finished = false;
    asio::co_spawn(
        ctx,
        [](net::ConnPtr c, bool* ok, bool* finished) -> asio::awaitable<void> {
          co_await RoundTrips(c, 1, ok);
          *finished = true;
        }(conn, &ok, &finished),
        asio::detached);
    ctx.restart();  // a plain TCP connection leaves no work behind between round trips
    while (!finished) ctx.run_one();
    if (!ok) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload) * 2);
  conn->Close();
  ctx.run_for(std::chrono::milliseconds(50));
}

void BmTcpEchoRoundTrip64K(benchmark::State& state) {
  Run(state, false);
}
// Wall time, since the server's half of the work runs on another thread and this one sleeps while
// it waits.
BENCHMARK(BmTcpEchoRoundTrip64K)->UseRealTime();

void BmCourierLiteRoundTrip64K(benchmark::State& state) {
  Run(state, true);
}
BENCHMARK(BmCourierLiteRoundTrip64K)->UseRealTime();

}  // namespace
