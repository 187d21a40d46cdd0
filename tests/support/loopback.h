// Real connected sockets on loopback for coroutine tests, and reading a
// stream to its end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <vector>

#include "net/address.h"
#include "net/conn.h"
#include "net/dialer.h"
#include "net/listener.h"

namespace vp::testing {

// The two ends of one TCP connection on 127.0.0.1.
struct ConnPair {
  net::ConnPtr client;  // the dialled end
  net::ConnPtr server;  // the accepted end
};

inline boost::asio::awaitable<ConnPair> LoopbackPair() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto l = net::Listener::Listen(ex, *net::ParseEndpoint("127.0.0.1:0"));
  auto c = co_await net::DialTcp("tcp", (*l)->Addr());
  auto s = co_await (*l)->Accept(ex);
  co_return ConnPair{*c, *s};
}

// Everything `c` gives until its stream ends or fails.
inline boost::asio::awaitable<std::vector<uint8_t>> ReadToEnd(net::Conn& c) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = co_await c.Read(buf);
    if (!r) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
}

}  // namespace vp::testing
