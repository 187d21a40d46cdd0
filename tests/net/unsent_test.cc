// The part of an encoding connection's TryWrite that its stream did not
// take: sent in the background ahead of later writes, given back to its
// cache once out, and a failed send failing everything after it.
#include "net/unsent.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <new>

#include "support/bytes.h"
#include "support/loopback.h"
#include "support/memconn.h"
#include "support/run.h"
#include "support/stream.h"

namespace vp::net {
namespace {

using namespace asio::experimental::awaitable_operators;
using vp::testing::ReadN;
using vp::testing::RunCo;
using vp::testing::SeededBytes;
using Bytes = std::vector<uint8_t>;

// Counts the buffers it hands out and those that come back.
struct CountingCache {
  static inline int taken = 0;
  static inline int given = 0;
  static Bytes Take(size_t n) {
    ++taken;
    return Bytes(n);
  }
  static void Give(Bytes&&) { ++given; }
};

// What an encoding connection keeps: its unsent bytes, and itself shared.
struct Owner : std::enable_shared_from_this<Owner> {
  UnsentBytes unsent;
  std::optional<Result<size_t>> TryWrite(const ConnPtr& stream, std::span<const uint8_t> b) {
    return unsent.TryWrite<CountingCache>(*this, stream, b, [&](Bytes& out) {
      // The "encoding" turns every byte over, so the peer can tell it was applied.
      for (size_t i = 0; i < b.size(); ++i) out[i] = uint8_t(~b[i]);
      return Result<void>{};
    });
  }
};

Bytes Inverted(Bytes b) {
  for (auto& x : b) x = uint8_t(~x);
  return b;
}

// A stream whose Writes throw, as a failed allocation inside a send would.
class ThrowingConn final : public WrappedConn {
 public:
  using WrappedConn::WrappedConn;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t>) override {
    throw std::bad_alloc();
    co_return 0;
  }
};

// The send's completion handler, which also holds the owner, may run a
// turn of the executor after Wait has returned.
asio::awaitable<void> LetHandlersRun(asio::any_io_executor ex) {
  for (int i = 0; i < 10; ++i) co_await asio::post(ex, asio::use_awaitable);
}

class UnsentBytesTest : public ::testing::Test {
 protected:
  void SetUp() override { CountingCache::taken = CountingCache::given = 0; }
};

TEST_F(UnsentBytesTest, WhatTheStreamTakesAtOnceIsNotHeld) {
  RunCo([]() -> asio::awaitable<void> {
    auto [c, s] = co_await vp::testing::LoopbackPair();
    auto owner = std::make_shared<Owner>();
    const Bytes data = SeededBytes(1000, 1);
    auto took = owner->TryWrite(c, data);
    CO_ASSERT(took.has_value() && took->has_value());
    EXPECT_EQ(**took, data.size());
    EXPECT_FALSE(owner->unsent.Sending());
    EXPECT_EQ(CountingCache::given, 1) << "the buffer goes back at once";
    EXPECT_EQ(owner.use_count(), 1);
    EXPECT_TRUE((co_await owner->unsent.Wait(c->Executor())).has_value());
    EXPECT_TRUE(co_await ReadN(*s, data.size()) == Inverted(data));
  }());
}

// The stream declines every TryWrite, so all of it goes in the background,
// holding the owner; a second TryWrite declines until it is out.
TEST_F(UnsentBytesTest, TheRestGoesOutInTheBackgroundHoldingItsOwner) {
  RunCo([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [c, s] = vp::testing::MemPipe(ex);
    auto owner = std::make_shared<Owner>();
    const Bytes first = SeededBytes(100000, 2), second = SeededBytes(10, 3);
    auto took = owner->TryWrite(c, first);
    CO_ASSERT(took.has_value() && took->has_value());
    EXPECT_EQ(**took, first.size());
    EXPECT_TRUE(owner->unsent.Sending());
    EXPECT_GT(owner.use_count(), 1) << "the send holds its connection";
    EXPECT_EQ(CountingCache::given, 0);
    EXPECT_FALSE(owner->TryWrite(c, second).has_value()) << "declined while sending";
    EXPECT_EQ(CountingCache::taken, 1) << "a declined TryWrite takes no buffer";
    auto [waited, got] = co_await (owner->unsent.Wait(ex) && ReadN(*s, first.size()));
    EXPECT_TRUE(waited.has_value());
    EXPECT_TRUE(got == Inverted(first));
    EXPECT_FALSE(owner->unsent.Sending());
    EXPECT_EQ(CountingCache::given, 1);
    co_await LetHandlersRun(ex);
    EXPECT_EQ(owner.use_count(), 1);
    // And the next one is taken again.
    auto next = owner->TryWrite(c, second);
    CO_ASSERT(next.has_value() && next->has_value());
    EXPECT_TRUE(co_await ReadN(*s, second.size()) == Inverted(second));
  }());
}

TEST_F(UnsentBytesTest, AFailedEncodingTakesNothing) {
  RunCo([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [c, s] = vp::testing::MemPipe(ex);
    auto owner = std::make_shared<Owner>();
    const Bytes data = SeededBytes(100, 4);
    auto r = owner->unsent.TryWrite<CountingCache>(
        *owner, net::ConnPtr(c), data, [](Bytes&) -> Result<void> { return Fail("no key"); });
    CO_ASSERT(r.has_value() && !r->has_value());
    EXPECT_EQ(r->error().Message(), "no key");
    EXPECT_FALSE(owner->unsent.Sending());
    EXPECT_FALSE(owner->unsent.Failure().has_value()) << "nothing was lost on the stream";
    EXPECT_EQ(CountingCache::given, CountingCache::taken);
    EXPECT_EQ(s->Buffered(), 0u);
  }());
}

// A send that fails leaves bytes that can never be read behind it: Wait
// (a connection's Flush, and the start of its Write) and every later
// TryWrite fail with the send's error, whether the stream failed (a reset:
// its own error) or the send itself did (it threw: the stream is closed).
TEST_F(UnsentBytesTest, AFailedSendFailsWaitAndEveryLaterTryWrite) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "the stream resets" : "the send throws");
    RunCo([reset]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [c, s] = vp::testing::MemPipe(ex);
      net::ConnPtr stream = c;
      if (reset) {
        s->SetReadFaults({.reset_after = 10});
      } else {
        stream = std::make_shared<ThrowingConn>(c);
      }
      auto owner = std::make_shared<Owner>();
      const Bytes data = SeededBytes(100000, 5);
      auto took = owner->TryWrite(stream, data);
      CO_ASSERT(took.has_value() && took->has_value());
      auto check = [reset](const Error& e) {
        if (reset) {
          EXPECT_EQ(e.Errno(), ECONNRESET) << e.Message();
        } else {
          EXPECT_EQ(e.Message(), "sending the rest of a write failed");
        }
      };
      auto waited = co_await owner->unsent.Wait(ex);
      CO_ASSERT(!waited.has_value());
      check(waited.error());
      EXPECT_FALSE(owner->unsent.Sending());
      CO_ASSERT(owner->unsent.Failure().has_value());
      check(*owner->unsent.Failure());
      for (int i = 0; i < 2; ++i) {
        auto again = owner->TryWrite(stream, data);
        CO_ASSERT(again.has_value() && !again->has_value());
        check(again->error());
        auto w = co_await owner->unsent.Wait(ex);
        CO_ASSERT(!w.has_value());
        check(w.error());
      }
      co_await LetHandlersRun(ex);
      EXPECT_EQ(owner.use_count(), 1) << "the failed send let go of its connection";
      if (!reset) {
        // The stream is beyond repair, so it was closed: the peer sees its end.
        uint8_t b[8];
        EXPECT_FALSE((co_await s->Read(b)).has_value());
      }
    }());
  }
}

}  // namespace
}  // namespace vp::net
