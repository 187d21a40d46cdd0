// The cost of opening a stream through each upstream-proxy dialer, against a
// direct TCP dial in the same run. The proxy is a scripted one in the same
// process that answers at once and goes nowhere, so the numbers are the
// dialers' own protocol work plus one loopback connection; the difference to
// the direct row is what the dialer adds.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "net/address.h"
#include "net/dialer.h"
#include "net/listener.h"
#include "proxy/dialer.h"
#include "pt/proxy_uri.h"

namespace {

namespace asio = boost::asio;
using namespace vp;

enum class Kind { kDirect, kHttp, kSocks4, kSocks5 };

// Answers one client the way its proxy kind would, then waits for its close.
asio::awaitable<void> Answer(net::ConnPtr c, Kind kind) {
  // Both lambdas and the closing drain loop work on this state. The bytes in seen are never
  // cleared between phases, so each size test below counts from the start of the connection.
  uint8_t buf[1024];
  std::string seen;
  auto read_until = [&](auto done) -> asio::awaitable<bool> {
    while (!done()) {
      auto r = co_await c->Read(buf);
      if (!r) co_return false;
      seen.append(reinterpret_cast<char*>(buf), *r);
    }
    co_return true;
  };
  auto send = [&](std::string_view s) {
    return c->Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  switch (kind) {
    case Kind::kDirect:
      break;
    case Kind::kHttp:
      if (!co_await read_until([&] { return seen.find("\r\n\r\n") != std::string::npos; })) break;
      co_await send("HTTP/1.1 200 Connection established\r\n\r\n");
      break;
    case Kind::kSocks4:
      // Nine bytes is the shortest SOCKS4 request: 8 fixed ones and the NUL that ends an empty
      // user id. Anything beyond that is left to the drain loop.
      if (!co_await read_until([&] { return seen.size() >= 9; })) break;
      // The explicit length is needed because the reply begins with a NUL, which would otherwise
      // make the view empty.
      co_await send(std::string_view("\x00\x5a\x00\x00\x00\x00\x00\x00", 8));
      break;
    case Kind::kSocks5:
      if (!co_await read_until([&] { return seen.size() >= 3; })) break;
      co_await send(std::string_view("\x05\x00", 2));
      // The total is cumulative: 3 bytes of greeting with one method, then 10 of an IPv4 CONNECT
      // (4 header, 4 address, 2 port). A greeting with more methods or a host name target would
      // change the count.
      if (!co_await read_until([&] { return seen.size() >= 13; })) break;
      co_await send(std::string_view("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x01", 10));
      break;
  }
  // The direct kind comes straight here. Whatever arrives is discarded until a read fails, so the
  // client's side normally closes first.
  while (co_await c->Read(buf)) {
  }
  c->Close();
}

asio::awaitable<void> Serve(std::shared_ptr<net::Listener> l, Kind kind) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->Accept(ex);
    // This is the loop's only exit, and ctx.run() cannot return while an accept is pending;
    // DialLoop closes the listener to end it.
    if (!c) co_return;
    asio::co_spawn(ex, Answer(*c, kind), asio::detached);
  }
}

asio::awaitable<void> DialLoop(benchmark::State& state, net::DialFunc dial, std::string target,
                               std::shared_ptr<net::Listener> l) {
  for (auto _ : state) {
    auto c = co_await dial("tcp", target);
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      break;
    }
    (*c)->Close();
  }
  l->Close();
}

void BmProxyDial(benchmark::State& state, Kind kind) {
  asio::io_context ctx(1);
  std::shared_ptr<net::Listener> l =
      std::move(*net::Listener::Listen(ctx.get_executor(), *net::ParseEndpoint("127.0.0.1:0")));
  asio::co_spawn(ctx, Serve(l, kind), asio::detached);
  net::DialFunc dial = net::DirectDialer();
  std::string target = l->Addr();
  const char* scheme = kind == Kind::kHttp     ? "http"
                       : kind == Kind::kSocks4 ? "socks4a"
                       : kind == Kind::kSocks5 ? "socks5"
                                               : nullptr;
  // With no scheme, the dial goes to the listener itself. Otherwise the target is a documentation
  // address that Answer never contacts, and its IPv4 form gives the SOCKS5 request the length
  // Answer waits for.
  if (scheme) {
    auto uri = pt::ParseProxyUri(std::string(scheme) + "://" + l->Addr());
    dial = *proxy::NewDialer(*uri, net::DirectDialer());
    target = "192.0.2.1:443";
  }
  asio::co_spawn(ctx, DialLoop(state, dial, target, l), asio::detached);
  auto t0 = std::chrono::steady_clock::now();
  // One thread runs the dialer and the scripted proxy alike, so each measured dial includes the
  // proxy's share of the work.
  ctx.run();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters["dials_per_s"] = static_cast<double>(state.iterations()) / secs;
}
BENCHMARK_CAPTURE(BmProxyDial, direct, Kind::kDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BmProxyDial, http, Kind::kHttp)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BmProxyDial, socks4a, Kind::kSocks4)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BmProxyDial, socks5, Kind::kSocks5)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
