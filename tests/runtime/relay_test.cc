#include "runtime/relay.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/conn.h"
#include "support/loopback.h"
#include "support/run.h"

namespace vp::runtime {
namespace {

using vp::testing::RunCo;
using Bytes = std::vector<uint8_t>;
using namespace asio::experimental::awaitable_operators;

// Records the size of every write; optionally fails its reads with a
// transport error after the first `fail_after` reads, or throws from them.
class Probe : public net::WrappedConn {
 public:
  using WrappedConn::WrappedConn;
  std::vector<size_t> writes;
  int fail_after = -1;
  bool throw_on_read = false;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    writes.push_back(b.size());
    return inner_->Write(b);
  }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (throw_on_read) throw std::runtime_error("decoder bug");
    if (fail_after == 0) co_return Fail("failed to decode frame");
    if (fail_after > 0) fail_after--;
    co_return co_await inner_->Read(b);
  }
};

// tor <-> a  [CopyLoop]  b <-> peer
struct Rig {
  net::ConnPtr tor, a, peer;
  std::shared_ptr<Probe> b;
};
asio::awaitable<Rig> MakeRig() {
  auto [tor, a] = co_await vp::testing::LoopbackPair();
  auto [b, peer] = co_await vp::testing::LoopbackPair();
  co_return Rig{tor, a, peer, std::make_shared<Probe>(b)};
}

TEST(Relay, TorClosesFirstIsACleanEnd) {
  RunCo([]() -> asio::awaitable<void> {
    auto r = co_await MakeRig();
    auto tor = [](net::ConnPtr c) -> asio::awaitable<Bytes> {
      const uint8_t msg[] = {'p', 'i', 'n', 'g'};
      EXPECT_TRUE(co_await c->Write(msg));
      uint8_t got[4];
      EXPECT_TRUE(co_await net::ReadFull(*c, got));
      c->Close();
      co_return Bytes(got, got + 4);
    };
    auto peer = [](net::ConnPtr c) -> asio::awaitable<Bytes> {
      uint8_t got[4];
      EXPECT_TRUE(co_await net::ReadFull(*c, got));
      const uint8_t msg[] = {'p', 'o', 'n', 'g'};
      EXPECT_TRUE(co_await c->Write(msg));
      // The relay closes this side too once Tor has gone (no half-close).
      Bytes rest = co_await vp::testing::ReadToEnd(*c);
      EXPECT_TRUE(rest.empty());
      co_return Bytes(got, got + 4);
    };
    auto [res, torGot, peerGot] = co_await (CopyLoop(r.a, r.b) && tor(r.tor) && peer(r.peer));
    EXPECT_FALSE(res.has_value()) << res->Message();
    EXPECT_EQ(torGot, (Bytes{'p', 'o', 'n', 'g'}));
    EXPECT_EQ(peerGot, (Bytes{'p', 'i', 'n', 'g'}));
  }());
}

TEST(Relay, BurstIsSplitIntoBufferSizedWritesInOrder) {
  RunCo([]() -> asio::awaitable<void> {
    auto r = co_await MakeRig();
    Bytes burst(3 * kRelayBufferSize + 1234);
    for (size_t i = 0; i < burst.size(); i++) burst[i] = uint8_t(i * 7 + i / 251);
    auto tor = [](net::ConnPtr c, const Bytes& data) -> asio::awaitable<bool> {
      bool ok = (co_await c->Write(data)).has_value();
      // Bytes followed at once by end of stream: all of them arrive first.
      c->Close();
      co_return ok;
    };
    auto [res, sent, got] =
        co_await (CopyLoop(r.a, r.b) && tor(r.tor, burst) && vp::testing::ReadToEnd(*r.peer));
    EXPECT_FALSE(res.has_value());
    EXPECT_TRUE(sent);
    EXPECT_EQ(got, burst);
    EXPECT_GE(r.b->writes.size(), 4u);
    for (size_t n : r.b->writes) EXPECT_LE(n, kRelayBufferSize);
  }());
}

TEST(Relay, TransportErrorWhileTorIsIdleIsReturned) {
  RunCo([]() -> asio::awaitable<void> {
    auto r = co_await MakeRig();
    r.b->fail_after = 1;
    auto peer = [](net::ConnPtr c) -> asio::awaitable<Bytes> {
      const uint8_t msg[] = {1, 2, 3};
      EXPECT_TRUE(co_await c->Write(msg));
      co_return co_await vp::testing::ReadToEnd(*c);
    };
    auto [res, torGot, peerGot] =
        co_await (CopyLoop(r.a, r.b) && vp::testing::ReadToEnd(*r.tor) && peer(r.peer));
    CO_ASSERT(res.has_value());
    EXPECT_EQ(res->Message(), "failed to decode frame");
    EXPECT_EQ(torGot, (Bytes{1, 2, 3}));
    EXPECT_TRUE(peerGot.empty());
  }());
}

// What escapes a direction (a fault in a transport) is not lost with it: the
// relay still ends both directions and closes both sides, then hands it on.
TEST(Relay, ExceptionInADirectionEndsTheRelayAndIsRethrown) {
  RunCo([]() -> asio::awaitable<void> {
    auto r = co_await MakeRig();
    r.b->throw_on_read = true;
    auto relay = [](Rig r) -> asio::awaitable<std::string> {
      try {
        (void)co_await CopyLoop(r.a, r.b);
      } catch (const std::runtime_error& e) {
        co_return e.what();
      }
      co_return "nothing thrown";
    };
    auto [what, tor_got] = co_await (relay(r) && vp::testing::ReadToEnd(*r.tor));
    EXPECT_EQ(what, "decoder bug");
    EXPECT_TRUE(tor_got.empty());
  }());
}

// Takes all that TryWrite gives it and sends it on only a while later, as a
// transport does that could not send all of a sealed burst at once.
class Lagging : public net::WrappedConn {
 public:
  using WrappedConn::WrappedConn;
  std::optional<Result<size_t>> TryWrite(std::span<const uint8_t> b) override {
    if (state_->sending) return std::nullopt;
    state_->held.assign(b.begin(), b.end());
    state_->sending = true;
    asio::co_spawn(Executor(), Send(state_, inner_), asio::detached);
    return b.size();
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (auto f = co_await Flush(); !f) co_return Fail(f.error());
    co_return co_await inner_->Write(b);
  }
  asio::awaitable<Result<void>> Flush() override {
    asio::steady_timer t(Executor());
    for (int i = 0; i < 5000 && state_->sending; i++) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return state_->sent;
  }

 private:
  struct State {
    Bytes held;
    bool sending = false;
    Result<void> sent;
  };
  static asio::awaitable<void> Send(std::shared_ptr<State> st, net::ConnPtr to) {
    asio::steady_timer t(to->Executor(), std::chrono::milliseconds(30));
    co_await t.async_wait(asio::use_awaitable);
    auto w = co_await to->Write(st->held);
    if (!w) st->sent = Fail(w.error());
    st->sending = false;
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Bytes followed at once by end of stream reach the peer though the
// transport took them without sending them yet: the end waits for them.
TEST(Relay, BytesTheTransportHoldsGoBeforeTheEnd) {
  for (size_t n : {size_t{1000}, 3 * kRelayBufferSize + 5}) {
    SCOPED_TRACE(n);
    RunCo([n]() -> asio::awaitable<void> {
      auto [tor, a] = co_await vp::testing::LoopbackPair();
      auto [b, peer] = co_await vp::testing::LoopbackPair();
      auto lagging = std::make_shared<Lagging>(b);
      Bytes data(n);
      for (size_t i = 0; i < n; i++) data[i] = uint8_t(i % 251);
      auto send = [](net::ConnPtr c, const Bytes& d) -> asio::awaitable<bool> {
        bool ok = (co_await c->Write(d)).has_value();
        c->Close();
        co_return ok;
      };
      auto [res, sent, got] =
          co_await (CopyLoop(a, lagging) && send(tor, data) && vp::testing::ReadToEnd(*peer));
      EXPECT_FALSE(res.has_value()) << res->Message();
      EXPECT_TRUE(sent);
      EXPECT_EQ(got, data);
    }());
  }
}

// Counts the coroutines waiting in WaitReadable; reads and the notification
// go through to the socket.
class Watched : public net::WrappedConn {
 public:
  using WrappedConn::WrappedConn;
  int waiting = 0;
  asio::awaitable<Result<void>> WaitReadable() override {
    waiting++;
    auto r = co_await inner_->WaitReadable();
    waiting--;
    co_return r;
  }
  bool ReadableOrNotify(ReadyHandler ready) override {
    return inner_->ReadableOrNotify(std::move(ready));
  }
  std::optional<Result<size_t>> TryRead(std::span<uint8_t> b) override {
    return inner_->TryRead(b);
  }
};

// A direction whose chunk had to be written by a coroutine (the transport
// takes nothing without one) leaves its idle source to the notification:
// no coroutine stays behind, waiting.
TEST(Relay, IdleAfterAWaitedWriteHoldsNoCoroutine) {
  RunCo([]() -> asio::awaitable<void> {
    auto [tor, a] = co_await vp::testing::LoopbackPair();
    auto [b, peer] = co_await vp::testing::LoopbackPair();
    auto src = std::make_shared<Watched>(a);
    auto dst = std::make_shared<Probe>(b);
    auto exchange = [](net::ConnPtr tor, net::ConnPtr peer,
                       std::shared_ptr<Watched> src) -> asio::awaitable<int> {
      const uint8_t msg[] = {1, 2, 3};
      EXPECT_TRUE(co_await tor->Write(msg));
      uint8_t got[3];
      EXPECT_TRUE(co_await net::ReadFull(*peer, got));
      asio::steady_timer t(tor->Executor(), std::chrono::milliseconds(50));
      co_await t.async_wait(asio::use_awaitable);
      const int waiting = src->waiting;
      tor->Close();
      co_return waiting;
    };
    auto [res, waiting] = co_await (CopyLoop(src, dst) && exchange(tor, peer, src));
    EXPECT_FALSE(res.has_value());
    EXPECT_EQ(waiting, 0);
    EXPECT_EQ(dst->writes.size(), 1u);
  }());
}

// A source that always has a full buffer to give, for `limit` bytes, and a
// destination that takes everything at once: a bulk transfer that never has
// to wait for the network.
class Endless : public net::WrappedConn {
 public:
  Endless(net::ConnPtr inner, size_t limit) : WrappedConn(std::move(inner)), left(limit) {}
  size_t left;
  std::optional<Result<size_t>> TryRead(std::span<uint8_t> b) override {
    if (closed || left == 0) return Fail(closed ? kErrClosed : kErrEof);
    const size_t n = std::min(left, b.size());
    left -= n;
    return n;
  }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { co_return *TryRead(b); }
  bool ReadableOrNotify(ReadyHandler) override { return true; }
  void Close() override {
    closed = true;
    inner_->Close();
  }
  bool closed = false;
};

class Swallow : public net::WrappedConn {
 public:
  using WrappedConn::WrappedConn;
  std::optional<Result<size_t>> TryWrite(std::span<const uint8_t> b) override { return b.size(); }
};

// A direction whose source never runs dry gives its worker back after every
// chunk: a handler posted while its first chunk went runs after the second
// (the direction had posted its turn already), long before the transfer
// ends.
TEST(Relay, BulkDirectionLetsTheWorkerRunOthers) {
  RunCo([]() -> asio::awaitable<void> {
    auto [tor, a] = co_await vp::testing::LoopbackPair();
    auto [b, peer] = co_await vp::testing::LoopbackPair();
    constexpr size_t k_total = size_t{1} << 30;
    auto bulk = std::make_shared<Endless>(a, k_total);
    auto sink = std::make_shared<Swallow>(b);
    auto neighbour = [](std::shared_ptr<Endless> bulk) -> asio::awaitable<size_t> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      const size_t moved = k_total - bulk->left;
      bulk->Close();
      co_return moved;
    };
    auto [res, moved] = co_await (CopyLoop(bulk, sink) && neighbour(bulk));
    (void)res;
    EXPECT_GT(moved, 0u) << "the relay had started";
    EXPECT_LE(moved, 2 * kRelayBufferSize) << "the neighbour waited behind the bulk transfer";
  }());
}

// Notes how many bytes `moved` counted when the relay first wrote to it.
class Stamp : public net::WrappedConn {
 public:
  Stamp(net::ConnPtr inner, std::function<size_t()> moved)
      : WrappedConn(std::move(inner)), moved_(std::move(moved)) {}
  std::optional<size_t> at;
  std::optional<Result<size_t>> TryWrite(std::span<const uint8_t> b) override {
    if (!at) at = moved_();
    return inner_->TryWrite(b);
  }

 private:
  std::function<size_t()> moved_;
};

// A byte that comes while four bulk directions keep the worker busy is
// relayed after at most two of their chunks (the one under way when the
// reactor saw it and the one queued ahead of it), not after two of each.
TEST(Relay, ByteAmongBusyDirectionsWaitsBehindOneChunk) {
  RunCo([]() -> asio::awaitable<void> {
    constexpr size_t k_total = size_t{1} << 40;
    std::vector<std::shared_ptr<Endless>> bulk;
    std::vector<net::ConnPtr> peers;
    int ended = 0;
    auto count_end = [&ended](std::optional<Error>, std::exception_ptr) { ended++; };
    for (int i = 0; i < 4; i++) {
      auto [src, src_peer] = co_await vp::testing::LoopbackPair();
      auto [dst, dst_peer] = co_await vp::testing::LoopbackPair();
      peers.insert(peers.end(), {src_peer, dst_peer});
      bulk.push_back(std::make_shared<Endless>(src, k_total));
      StartRelay(bulk.back(), std::make_shared<Swallow>(dst), nullptr, nullptr, count_end);
    }
    auto moved = [&bulk] {
      size_t n = 0;
      for (const auto& b : bulk) n += k_total - b->left;
      return n;
    };
    auto [tor, a] = co_await vp::testing::LoopbackPair();
    auto [b, peer] = co_await vp::testing::LoopbackPair();
    auto stamp = std::make_shared<Stamp>(b, moved);
    StartRelay(a, stamp, nullptr, nullptr, count_end);

    const auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 10; i++) co_await asio::post(ex, asio::use_awaitable);
    const uint8_t byte = 1;
    EXPECT_TRUE(co_await tor->Write(std::span(&byte, 1)));
    // Until the byte is surely readable; the worker runs nothing meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const size_t before = moved();
    for (int i = 0; i < 1000 && !stamp->at; i++) co_await asio::post(ex, asio::use_awaitable);
    for (auto& s : bulk) s->Close();
    tor->Close();
    for (int i = 0; i < 1000 && ended < 5; i++) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(ended, 5);
    EXPECT_TRUE(stamp->at.has_value()) << "the byte was not relayed";
    EXPECT_LE(stamp->at.value_or(before) - before, 2 * kRelayBufferSize)
        << "the byte waited behind a chunk of every busy direction";
  }());
}

// A context that goes while directions wait for their turn takes them
// along: the relay is freed (the sanitizers' leak check) and never ended.
TEST(Relay, AContextGoneWithBusyDirectionsTakesThemAlong) {
  auto ctx = std::make_unique<asio::io_context>(1);
  constexpr size_t k_total = size_t{1} << 40;
  std::vector<std::shared_ptr<Endless>> bulk;
  std::vector<net::ConnPtr> peers;
  bool ended = false;
  asio::co_spawn(
      *ctx,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; i++) {
          auto [src, src_peer] = co_await vp::testing::LoopbackPair();
          auto [dst, dst_peer] = co_await vp::testing::LoopbackPair();
          peers.insert(peers.end(), {src_peer, dst_peer});
          bulk.push_back(std::make_shared<Endless>(src, k_total));
          StartRelay(bulk.back(), std::make_shared<Swallow>(dst), nullptr, nullptr,
                     [&ended](std::optional<Error>, std::exception_ptr) { ended = true; });
        }
      },
      asio::detached);
  for (int i = 0; i < 200; i++) ctx->run_one_for(std::chrono::seconds(5));
  ASSERT_EQ(bulk.size(), 2u);
  for (const auto& b : bulk) EXPECT_GT(k_total - b->left, kRelayBufferSize) << "it was busy";
  bulk.clear();
  peers.clear();
  ctx.reset();
  EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace vp::runtime
