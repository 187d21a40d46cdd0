#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "net/address.h"
#include "net/detail/tcp_conn.h"
#include "net/dialer.h"
#include "net/listener.h"
#include "net/tcp_conn.h"
#include "support/loopback.h"
#include "support/run.h"

namespace vp::net {
namespace {

using namespace std::chrono_literals;
using vp::testing::LoopbackPair;
using vp::testing::RunCo;
using namespace asio::experimental::awaitable_operators;

TEST(Tcp, EchoAndEof) {
  RunCo([]() -> asio::awaitable<void> {
    auto [c, s] = co_await LoopbackPair();
    uint8_t msg[] = {1, 2, 3};
    EXPECT_EQ(*co_await c->Write(msg), 3u);
    uint8_t buf[8];
    auto st = co_await ReadFull(*s, std::span(buf, 3));
    EXPECT_TRUE(st.has_value());
    EXPECT_EQ(buf[2], 3);
    c->Close();
    auto r = co_await s->Read(buf);
    CO_ASSERT(!(r.has_value()));
    EXPECT_TRUE(r.error().Is(kErrEof));
  }());
}

TEST(Tcp, ReadAfterEndOfStreamStaysAtEnd) {
  RunCo(
      []() -> asio::awaitable<void> {
        auto [c, s] = co_await LoopbackPair();
        c->Close();
        uint8_t buf[8];
        for (int i = 0; i < 4; i++) {
          auto r = co_await s->Read(buf);
          CO_ASSERT(!r.has_value());
          EXPECT_TRUE(r.error().Is(kErrEof));
        }
      }(),
      std::chrono::seconds(5));
}

TEST(Tcp, ReadDeadlineFiresWhilePendingAndAfter) {
  RunCo([]() -> asio::awaitable<void> {
    auto [c, s] = co_await LoopbackPair();
    CO_ASSERT(s->SetReadDeadline(Clock::now() + 50ms).has_value());
    uint8_t buf[8];
    auto t0 = Clock::now();
    auto r = co_await s->Read(buf);
    CO_ASSERT(!(r.has_value()));
    EXPECT_TRUE(r.error().Timeout());
    EXPECT_GE(Clock::now() - t0, 40ms);
    // Still expired for the next read; the write direction is unaffected.
    EXPECT_FALSE((co_await s->Read(buf)).has_value());
    uint8_t one[] = {9};
    EXPECT_TRUE((co_await s->Write(one)).has_value());
    // Clearing the deadline makes reads work again.
    CO_ASSERT(s->SetReadDeadline(kNoDeadline).has_value());
    EXPECT_TRUE((co_await c->Write(one)).has_value());
    EXPECT_EQ(*co_await s->Read(buf), 1u);
  }());
}

TEST(Tcp, CloseWhileReadPending) {
  RunCo([]() -> asio::awaitable<void> {
    auto [c, s] = co_await LoopbackPair();
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, 20ms);
    t.async_wait([s = s](auto) { s->Close(); });
    uint8_t buf[8];
    auto r = co_await s->Read(buf);
    CO_ASSERT(!(r.has_value()));
    EXPECT_TRUE(r.error().Is(kErrClosed));
    s->Close();  // twice is harmless
  }());
}

// The wait must see bytes that came while nothing was waiting (the reactor
// has already consumed their edge), wake for bytes that come later, and end
// as a Read would on end of stream, deadline and Close; the same for the
// coroutine's wait and for the notification that holds no coroutine, which
// must never call back from within the call.
TEST(Tcp, WaitReadable) {
  for (bool notify : {false, true}) {
    SCOPED_TRACE(notify ? "ReadableOrNotify" : "WaitReadable");
    RunCo(
        [](bool notify) -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          auto wait = [notify, ex](ConnPtr conn) -> asio::awaitable<Result<void>> {
            if (!notify) co_return co_await conn->WaitReadable();
            struct Outcome {
              explicit Outcome(const asio::any_io_executor& e) : woken(e) {}
              asio::steady_timer woken;
              std::optional<Result<void>> result;
            };
            auto out = std::make_shared<Outcome>(ex);
            bool in_call = true;
            const bool now = conn->ReadableOrNotify([out, &in_call](Result<void> r) {
              EXPECT_FALSE(in_call) << "called back from within the call";
              out->result = std::move(r);
              out->woken.cancel();
            });
            in_call = false;
            if (now) co_return Result<void>{};
            out->woken.expires_at(asio::steady_timer::time_point::max());
            auto [ec] = co_await out->woken.async_wait(asio::as_tuple(asio::use_awaitable));
            (void)ec;
            co_return *out->result;
          };
          auto [c, s] = co_await LoopbackPair();
          uint8_t one[] = {7};
          uint8_t buf[8];
          auto idle = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
            asio::steady_timer t(ex, d);
            co_await t.async_wait(asio::use_awaitable);
          };

          // Bytes already there, their edge long gone.
          CO_ASSERT((co_await c->Write(one)).has_value());
          co_await idle(30ms);
          CO_ASSERT(s->SetReadDeadline(Clock::now() + 2s).has_value());
          EXPECT_TRUE((co_await wait(s)).has_value());
          EXPECT_EQ(*co_await s->Read(buf), 1u);

          // Bytes that come while it waits.
          asio::steady_timer later(ex, 20ms);
          later.async_wait([c = c, &one](auto) {
            asio::co_spawn(c->Executor(), c->Write(one), asio::detached);
          });
          auto t0 = Clock::now();
          EXPECT_TRUE((co_await wait(s)).has_value());
          EXPECT_GE(Clock::now() - t0, 15ms);
          EXPECT_EQ(*co_await s->Read(buf), 1u);

          // Nothing comes: the read deadline ends the wait.
          CO_ASSERT(s->SetReadDeadline(Clock::now() + 50ms).has_value());
          auto w = co_await wait(s);
          CO_ASSERT(!w.has_value());
          EXPECT_TRUE(w.error().Timeout());
          CO_ASSERT(s->SetReadDeadline(kNoDeadline).has_value());

          // End of stream is ready, and the Read reports it.
          c->Close();
          EXPECT_TRUE((co_await wait(s)).has_value());
          auto r = co_await s->Read(buf);
          CO_ASSERT(!r.has_value());
          EXPECT_TRUE(r.error().Is(kErrEof));
          EXPECT_TRUE((co_await wait(s)).has_value());

          // Close ends a pending wait.
          auto [c2, s2] = co_await LoopbackPair();
          asio::steady_timer t(ex, 20ms);
          t.async_wait([s2 = s2](auto) { s2->Close(); });
          auto closed = co_await wait(s2);
          CO_ASSERT(!closed.has_value());
          EXPECT_TRUE(closed.error().Is(kErrClosed));
        }(notify),
        std::chrono::seconds(10));
  }
}

// After a notification, bytes that were there when it came are read without
// more coming: by reads that complete at once, and past the point where
// their inline budget sends a read through the worker's loop.
TEST(Tcp, BytesANotificationReportedAreReadWithoutMoreComing) {
  RunCo(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [c, s] = co_await LoopbackPair();
        uint8_t buf[64];
        const uint8_t one[] = {1};
        CO_ASSERT((co_await c->Write(one)).has_value());
        CO_ASSERT((co_await s->Read(buf)).has_value());  // drained
        auto woken =
            std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
        CO_ASSERT(!s->ReadableOrNotify([woken](Result<void> r) {
          EXPECT_TRUE(r.has_value());
          woken->cancel();
        }));
        std::vector<uint8_t> burst(4 * net::detail::kTcpInlineBudget);
        CO_ASSERT((co_await c->Write(burst)).has_value());
        (void)co_await woken->async_wait(asio::as_tuple(asio::use_awaitable));
        for (size_t i = 0; i < burst.size(); i++) {
          auto r = co_await s->Read(std::span(buf, 1));
          CO_ASSERT(r.has_value());
        }
      }(),
      std::chrono::seconds(5));
}

// The calls that never wait report what Read and Write would have, and
// say so instead of waiting; what they and Write put on the stream arrives
// in order.
TEST(Tcp, TryReadAndTryWriteNeverWait) {
  RunCo(
      []() -> asio::awaitable<void> {
        auto [c, s] = co_await LoopbackPair();
        uint8_t buf[64];
        EXPECT_FALSE(s->TryRead(buf).has_value()) << "nothing has come";

        const uint8_t msg[] = {1, 2, 3};
        auto w = c->TryWrite(msg);
        CO_ASSERT(w.has_value() && w->has_value());
        EXPECT_EQ(**w, 3u);
        CO_ASSERT((co_await s->WaitReadable()).has_value());
        auto r = s->TryRead(buf);
        CO_ASSERT(r.has_value() && r->has_value());
        EXPECT_EQ(**r, 3u);
        EXPECT_EQ(buf[2], 3);
        EXPECT_FALSE(s->TryRead(buf).has_value()) << "drained";

        // A peer that does not read: TryWrite takes what the socket takes
        // and then declines, and Write sends the rest once the peer reads.
        std::vector<uint8_t> stream(8 << 20);
        for (size_t i = 0; i < stream.size(); i++) stream[i] = uint8_t(i % 251);
        size_t taken = 0;
        for (int i = 0; i < 1000 && taken < stream.size(); i++) {
          auto t = c->TryWrite(
              std::span(stream).subspan(taken, std::min<size_t>(1 << 16, stream.size() - taken)));
          if (!t) break;
          CO_ASSERT(t->has_value());
          EXPECT_GT(**t, 0u);
          taken += **t;
        }
        EXPECT_LT(taken, stream.size()) << "TryWrite never declined";
        auto rest = [](ConnPtr c, std::span<const uint8_t> rest) -> asio::awaitable<bool> {
          co_return (co_await c->Write(rest)).has_value();
        };
        std::vector<uint8_t> got(stream.size());
        auto [wrote, read] =
            co_await (rest(c, std::span(stream).subspan(taken)) && ReadFull(*s, got));
        EXPECT_TRUE(wrote);
        EXPECT_TRUE(read.has_value());
        EXPECT_TRUE(got == stream);

        // End of stream, Close and deadlines, as Read and Write report them.
        c->Close();
        CO_ASSERT((co_await s->WaitReadable()).has_value());
        r = s->TryRead(buf);
        CO_ASSERT(r.has_value() && !r->has_value());
        EXPECT_TRUE(r->error().Is(kErrEof));
        auto [c2, s2] = co_await LoopbackPair();
        CO_ASSERT(s2->SetReadDeadline(Clock::now() - 1ms).has_value());
        CO_ASSERT(s2->SetWriteDeadline(Clock::now() - 1ms).has_value());
        r = s2->TryRead(buf);
        CO_ASSERT(r.has_value() && !r->has_value());
        EXPECT_TRUE(r->error().Timeout());
        w = s2->TryWrite(msg);
        CO_ASSERT(w.has_value() && !w->has_value());
        EXPECT_TRUE(w->error().Timeout());
        s2->Close();
        r = s2->TryRead(buf);
        CO_ASSERT(r.has_value() && !r->has_value());
        EXPECT_TRUE(r->error().Is(kErrClosed));
        w = s2->TryWrite(msg);
        CO_ASSERT(w.has_value() && !w->has_value());
        EXPECT_TRUE(w->error().Is(kErrClosed));
      }(),
      std::chrono::seconds(20));
}

// CancelRead ends whichever read is waiting, with ECANCELED, and leaves the
// connection as it was: the bytes that come next are read as if nothing had
// waited. A wrapping connection forwards it. With nothing waiting it does
// nothing.
TEST(Tcp, CancelReadEndsAPendingWaitAndLeavesTheStream) {
  RunCo([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [c, s] = co_await LoopbackPair();
    auto wrapped = std::make_shared<WrappedConn>(s);
    auto expect_canceled = [](const Error& e) {
      EXPECT_EQ(e.Errno(), ECANCELED) << e.Message();
      EXPECT_FALSE(e.Is(kErrClosed));
    };
    s->CancelRead();  // nothing waits: no effect

    // A notification.
    asio::steady_timer woken(ex, asio::steady_timer::time_point::max());
    std::optional<Result<void>> notified;
    CO_ASSERT(!s->ReadableOrNotify([&](Result<void> r) {
      notified = std::move(r);
      woken.cancel();
    }));
    wrapped->CancelRead();
    (void)co_await woken.async_wait(asio::as_tuple(asio::use_awaitable));
    CO_ASSERT(notified && !*notified);
    expect_canceled(notified->error());

    // A Read and a WaitReadable, each ended while it waits.
    auto cancel_soon = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(ex, 20ms);
      co_await t.async_wait(asio::use_awaitable);
      s->CancelRead();
    };
    uint8_t buf[8];
    auto read = co_await (s->Read(buf) && cancel_soon());
    CO_ASSERT(!read);
    expect_canceled(read.error());
    auto wait = co_await (s->WaitReadable() && cancel_soon());
    CO_ASSERT(!wait);
    expect_canceled(wait.error());

    // The stream goes on where it was.
    EXPECT_FALSE(s->ReadEnded());
    uint8_t msg[] = {7, 8, 9};
    CO_ASSERT((co_await c->Write(msg)).has_value());
    CO_ASSERT((co_await ReadFull(*s, std::span(buf, 3))).has_value());
    EXPECT_EQ(buf[0], 7);
    EXPECT_EQ(buf[2], 9);
    c->Close();
    CO_ASSERT((co_await s->WaitReadable()).has_value());
    EXPECT_TRUE(s->ReadEnded());
  }());
}

TEST(Tcp, DialRefusedCarriesOpAndErrno) {
  RunCo([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto l = Listener::Listen(ex, *ParseEndpoint("127.0.0.1:0"));
    std::string addr = (*l)->Addr();
    (*l)->Close();
    auto r = co_await DialTcp("tcp", addr);
    CO_ASSERT(!(r.has_value()));
    EXPECT_EQ(r.error().Kind(), ErrorKind::kOp);
    EXPECT_EQ(r.error().Data().op, "dial");
    EXPECT_EQ(r.error().Errno(), ECONNREFUSED);
    EXPECT_EQ(r.error().Message(), "dial tcp " + addr + ": connect: connection refused");
  }());
}

TEST(Tcp, SplitHostPort) {
  EXPECT_EQ(SplitHostPort("[::1]:80")->first, "::1");
  EXPECT_EQ(SplitHostPort("a.b:0")->second, "0");
  EXPECT_FALSE(SplitHostPort("::1:80").has_value());
  EXPECT_FALSE(SplitHostPort("nohost").has_value());
  EXPECT_EQ(EndpointString(*ParseEndpoint("[::1]:9")), "[::1]:9");
}

}  // namespace
}  // namespace vp::net
