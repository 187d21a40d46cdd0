// Real connected sockets on loopback for coroutine tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <stdexcept>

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

}  // namespace vp::testing
