// In-process vesper bridges and clients over in-memory connections, for the
// connection and factory tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/drbg/drbg.h"
#include "net/conn.h"
#include "support/memconn.h"
#include "support/process.h"
#include "transports/vesper/factories.h"

namespace vp::transports::vesper::testutil {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Records the size of every Write that reaches the inner connection.
class RecordingConn final : public net::WrappedConn {
 public:
  explicit RecordingConn(net::ConnPtr inner, std::shared_ptr<std::vector<size_t>> writes)
      : WrappedConn(std::move(inner)), writes_(std::move(writes)) {}
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    writes_->push_back(buf.size());
    return inner_->Write(buf);
  }

 private:
  std::shared_ptr<std::vector<size_t>> writes_;
};

// The offsets a length table built from `seed` over [0, max] can yield,
// computed here from the seed by the table rules themselves (permutation of
// the range, then the first k entries), independently of WeightedDist.
inline std::vector<int64_t> TableValues(const common::drbg::Seed& seed, int64_t max) {
  common::drbg::HashDrbg drbg(seed);
  auto below = [&](int64_t n) -> int64_t {
    uint64_t v = static_cast<uint64_t>(drbg.Int63()) >> 32;
    if ((n & (n - 1)) == 0) return static_cast<int64_t>(v & uint64_t(n - 1));
    uint64_t limit = (uint64_t{1} << 31) - 1 - ((uint64_t{1} << 31) % uint64_t(n));
    while (v > limit) v = static_cast<uint64_t>(drbg.Int63()) >> 32;
    return static_cast<int64_t>(v % uint64_t(n));
  };
  int64_t n = max + 1;
  std::vector<int64_t> perm(static_cast<size_t>(n), 0);
  for (int64_t i = 0; i < n; ++i) {
    int64_t j = below(i + 1);
    perm[size_t(i)] = perm[size_t(j)];
    perm[size_t(j)] = i;
  }
  int64_t c = n < 100 ? n : 100;
  int64_t k = below(c) + 1;
  perm.resize(size_t(k));
  return perm;
}

// A bridge on an in-memory listener: every dialled stream goes through
// WrapConn, and a successful one is echoed back.
class Bridge {
 public:
  static std::unique_ptr<Bridge> Start(asio::any_io_executor ex, const std::string& dir,
                                       const vp::Args& options, ServerFactoryOptions opts = {}) {
    auto b = std::make_unique<Bridge>();
    auto f = ServerFactory::New(NewTransport(), dir, options, std::move(opts));
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().Message());
    if (!f) return nullptr;
    b->factory = *f;
    b->listener = std::make_shared<vp::testing::MemListener>(ex, "127.0.0.1:443");
    b->failures = std::make_shared<std::vector<Error>>();
    b->server_writes = std::make_shared<std::vector<size_t>>();
    asio::co_spawn(ex, AcceptLoop(ex, b->listener, b->factory, b->failures, b->server_writes),
                   asio::detached);
    return b;
  }
  ~Bridge() {
    if (listener) listener->Close();
  }
  const std::string& Addr() const { return listener->Addr(); }
  // Dials the bridge; `pipe` scripts the faults of the new connection.
  net::DialFunc Dialer() const { return listener->Dialer(); }
  net::DialFunc Dialer(const vp::testing::MemPipeOptions& pipe) const {
    return listener->Dialer(pipe);
  }

  std::shared_ptr<ServerFactory> factory;
  std::shared_ptr<vp::testing::MemListener> listener;
  std::shared_ptr<std::vector<Error>> failures;        // handshake errors, in order
  std::shared_ptr<std::vector<size_t>> server_writes;  // sizes the bridge wrote, all connections

 private:
  static asio::awaitable<void> AcceptLoop(asio::any_io_executor ex,
                                          std::shared_ptr<vp::testing::MemListener> l,
                                          std::shared_ptr<ServerFactory> f,
                                          std::shared_ptr<std::vector<Error>> failures,
                                          std::shared_ptr<std::vector<size_t>> writes) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      net::ConnPtr rec = std::make_shared<RecordingConn>(*c, writes);
      asio::co_spawn(ex, Serve(f, rec, failures), asio::detached);
    }
  }
  static asio::awaitable<void> Serve(std::shared_ptr<ServerFactory> f, net::ConnPtr c,
                                     std::shared_ptr<std::vector<Error>> failures) {
    auto v = co_await f->WrapConn(c);
    if (!v) {
      failures->push_back(v.error());
      co_return;
    }
    std::vector<uint8_t> buf(32768);
    for (;;) {
      auto n = co_await (*v)->Read(buf);
      if (!n) break;
      if (!co_await (*v)->Write(std::span(buf).first(*n))) break;
    }
    (*v)->Close();
  }
};

inline vp::Args ClientArgsFor(const ServerFactory& f, int iat_mode) {
  vp::Args a;
  a.Add("cert", f.State().cert.String());
  a.Add("iat-mode", std::to_string(iat_mode));
  return a;
}

inline asio::awaitable<Result<net::ConnPtr>> DialVesperThrough(std::string addr, vp::Args args,
                                                               WallClock clock,
                                                               net::DialFunc dial) {
  ClientFactory cf(NewTransport(), std::move(clock));
  auto parsed = cf.ParseArgs(args);
  if (!parsed) co_return Fail(parsed.error());
  co_return co_await cf.Dial("tcp", addr, dial, *parsed);
}

inline net::DialFunc RecordingDialer(net::DialFunc inner,
                                     std::shared_ptr<std::vector<size_t>> writes) {
  if (!writes) return inner;
  return [inner = std::move(inner), writes](
             std::string network, std::string address) -> asio::awaitable<Result<net::ConnPtr>> {
    auto c = co_await inner(network, address);
    if (!c) co_return c;
    co_return net::ConnPtr(std::make_shared<RecordingConn>(*c, writes));
  };
}

// Dials `bridge` through a client factory; the stream's writes are recorded
// into `writes` when given.
inline asio::awaitable<Result<net::ConnPtr>> DialVesper(
    const Bridge& bridge, const vp::Args& args, WallClock clock = {},
    std::shared_ptr<std::vector<size_t>> writes = nullptr) {
  return DialVesperThrough(bridge.Addr(), args, std::move(clock),
                           RecordingDialer(bridge.Dialer(), std::move(writes)));
}
// The same over a stream whose faults `pipe` scripts.
inline asio::awaitable<Result<net::ConnPtr>> DialVesper(const Bridge& bridge, const vp::Args& args,
                                                        const vp::testing::MemPipeOptions& pipe) {
  return DialVesperThrough(bridge.Addr(), args, {}, bridge.Dialer(pipe));
}

inline asio::awaitable<void> SleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace vp::transports::vesper::testutil
