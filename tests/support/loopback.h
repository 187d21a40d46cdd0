// Real connected sockets on loopback for coroutine tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/address.h"
#include "net/conn.h"
#include "net/dialer.h"
#include "net/listener.h"
#include "support/stream.h"

namespace vp::testing {

// The two ends of one TCP connection on 127.0.0.1.
struct ConnPair {
  net::ConnPtr client;  // the dialled end
  net::ConnPtr server;  // the accepted end
};

// Both ends live on the calling coroutine's executor. Throws (failing the
// test that runs the coroutine) when the listen, dial or accept fails.
inline boost::asio::awaitable<ConnPair> LoopbackPair() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto l = net::Listener::Listen(ex, *net::ParseEndpoint("127.0.0.1:0"));
  if (!l) throw std::runtime_error("listen: " + l.error().Message());
  auto c = co_await net::DialTcp("tcp", (*l)->Addr());
  if (!c) throw std::runtime_error("dial: " + c.error().Message());
  auto s = co_await (*l)->Accept(ex);
  if (!s) throw std::runtime_error("accept: " + s.error().Message());
  co_return ConnPair{*c, *s};
}

// Dials `socks` and asks it, as Tor does, for a CONNECT to the IPv4
// `target` with the transport arguments `args` (at most 255 bytes) as the
// RFC 1929 username and a lone NUL as the password: the stream once the
// proxy has agreed, or why not.
inline boost::asio::awaitable<Result<net::ConnPtr>> SocksDial(std::string socks, std::string target,
                                                              std::string args) {
  using Bytes = std::vector<uint8_t>;
  auto c = co_await net::DialTcp("tcp", socks);
  if (!c) co_return Fail(c.error());
  net::Conn& conn = **c;
  const Bytes hello = {5, 1, 2};
  if (auto w = co_await WriteAll(conn, hello); !w) co_return Fail(w.error());
  auto m = co_await ReadN(conn, 2);
  if (!m || *m != Bytes{5, 2}) co_return Fail("socks: method refused");
  Bytes auth = {1, static_cast<uint8_t>(args.size())};
  auth.insert(auth.end(), args.begin(), args.end());
  auth.insert(auth.end(), {1, 0});
  if (auto w = co_await WriteAll(conn, auth); !w) co_return Fail(w.error());
  auto a = co_await ReadN(conn, 2);
  if (!a || *a != Bytes{1, 0}) co_return Fail("socks: authentication refused");
  auto ep = net::ParseEndpoint(target);
  if (!ep) co_return Fail(ep.error());
  const uint32_t ip = ep->address().to_v4().to_uint();
  Bytes req = {5, 1, 0, 1};
  for (int shift = 24; shift >= 0; shift -= 8) req.push_back(static_cast<uint8_t>(ip >> shift));
  req.push_back(static_cast<uint8_t>(ep->port() >> 8));
  req.push_back(static_cast<uint8_t>(ep->port()));
  if (auto w = co_await WriteAll(conn, req); !w) co_return Fail(w.error());
  auto r = co_await ReadN(conn, 10);
  if (!r) co_return Fail(r.error());
  if ((*r)[1] != 0) co_return Fail("socks: reply " + std::to_string((*r)[1]));
  co_return *c;
}

}  // namespace vp::testing
