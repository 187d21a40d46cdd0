// The in-memory pair keeps the connection contract, and its faults do what
// the connection tests rely on.
#include "support/memconn.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <numeric>
#include <vector>

#include "support/run.h"

namespace vp::testing {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

using Bytes = std::vector<uint8_t>;

Bytes Sequence(size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), uint8_t{0});
  return b;
}

asio::awaitable<void> SleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Reads until the stream fails; the bytes, each Read's size, and the error.
struct Drained {
  Bytes data;
  std::vector<size_t> reads;
  std::optional<Error> error;
};
asio::awaitable<Drained> Drain(net::Conn& c, size_t buf_size = 4096) {
  Drained d;
  Bytes buf(buf_size);
  for (int i = 0; i < 100000; ++i) {
    auto r = co_await c.Read(buf);
    if (!r) {
      d.error = r.error();
      break;
    }
    d.reads.push_back(*r);
    d.data.insert(d.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  co_return d;
}

TEST(MemConn, BytesFlowBothWaysInOrderAndCloseIsEndOfStream) {
  RunCo([]() -> asio::awaitable<void> {
    // (The executor is fetched apart: g++ 12 destroys a braced temporary
    // twice when a co_await shares its full expression.)
    auto ex = co_await asio::this_coro::executor;
    auto [client, server] =
        MemPipe(ex, {.client_addr = "127.0.0.1:40001", .server_addr = "127.0.0.1:9"});
    EXPECT_EQ(client->LocalAddr(), "127.0.0.1:40001");
    EXPECT_EQ(client->RemoteAddr(), "127.0.0.1:9");
    EXPECT_EQ(server->LocalAddr(), "127.0.0.1:9");
    EXPECT_EQ(server->RemoteAddr(), "127.0.0.1:40001");

    const Bytes up = Sequence(100000), down = Sequence(3000);
    auto send = [](MemConnPtr c, Bytes data) -> asio::awaitable<bool> {
      for (size_t off = 0; off < data.size(); off += 777) {
        auto part = std::span(data).subspan(off, std::min<size_t>(777, data.size() - off));
        auto w = co_await c->Write(part);
        if (!w || *w != part.size()) co_return false;
      }
      co_return true;
    };
    auto receive = [](MemConnPtr c, size_t n) -> asio::awaitable<Bytes> {
      Bytes got(n);
      EXPECT_TRUE((co_await net::ReadFull(*c, got)).has_value());
      co_return got;
    };
    auto [got_up, got_down, sent_up, sent_down] =
        co_await (receive(server, up.size()) && receive(client, down.size()) && send(client, up) &&
                  send(server, down));
    EXPECT_TRUE(sent_up && sent_down);
    EXPECT_EQ(got_up, up);
    EXPECT_EQ(got_down, down);

    // After the peer closed: end of stream, and it stays there; writes fail.
    auto [a, b] = MemPipe(ex);
    const Bytes last = {7, 8, 9};
    CO_ASSERT((co_await a->Write(last)).has_value());
    a->Close();
    uint8_t buf[16];
    auto r = co_await b->Read(buf);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(Bytes(buf, buf + *r), last);
    for (int i = 0; i < 2; ++i) {
      r = co_await b->Read(buf);
      CO_ASSERT(!r.has_value());
      EXPECT_TRUE(r.error().Is(kErrEof));
    }
    auto w = co_await b->Write(last);
    CO_ASSERT(!w.has_value());
    EXPECT_TRUE(w.error().IsNetwork());
    EXPECT_EQ(w.error().Errno(), EPIPE);

    // A closed end refuses everything; closing again is harmless.
    a->Close();
    EXPECT_TRUE((co_await a->Read(buf)).error().Is(kErrClosed));
    EXPECT_TRUE((co_await a->Write(last)).error().Is(kErrClosed));
    EXPECT_FALSE(a->SetDeadline(net::Clock::now()).has_value());
  }());
}

// What the relay depends on: a Close from another task ends a Read or a
// Write that is waiting, at once and with kErrClosed.
TEST(MemConn, CloseFailsPendingOperationsAtOnce) {
  RunCo([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (bool reading : {true, false}) {
      SCOPED_TRACE(reading ? "read" : "write");
      // A stalled direction keeps a Write waiting as a full socket would.
      auto [client, server] = MemPipe(ex, {.to_server = {.stall = true}});
      auto op = [&, c = client]() -> asio::awaitable<Result<size_t>> {
        uint8_t buf[8] = {};
        if (reading) co_return co_await c->Read(buf);
        co_return co_await c->Write(buf);
      };
      // Nothing else would end the operation: no deadline is set.
      auto close_later = [c = client]() -> asio::awaitable<void> {
        co_await SleepFor(30ms);
        c->Close();
      };
      auto r = co_await (op() && close_later());
      CO_ASSERT(!r.has_value());
      EXPECT_TRUE(r.error().Is(kErrClosed)) << r.error().Message();
      EXPECT_TRUE(r.error().IsNetwork());
      EXPECT_FALSE(r.error().Timeout());
      // The server end sees the end of the stream, not a hang.
      server->SetReadFaults({});
      uint8_t buf[8];
      auto s = co_await server->Read(buf);
      CO_ASSERT(!s.has_value());
      EXPECT_TRUE(s.error().Is(kErrEof));
    }
  }());
}

// Deadlines classify exactly as TcpConn's do, fire while an operation
// waits, fail operations started after them, and can be moved or cleared.
TEST(MemConn, DeadlinesFailWithTheTimeoutError) {
  RunCo([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, server] = MemPipe(ex, {.to_client = {.stall = true}});
    uint8_t buf[8] = {};

    // Pending when it passes.
    auto t0 = net::Clock::now();
    CO_ASSERT(client->SetReadDeadline(t0 + 50ms).has_value());
    auto r = co_await client->Read(buf);
    CO_ASSERT(!r.has_value());
    EXPECT_GE(net::Clock::now() - t0, 50ms);
    const Error& e = r.error();
    EXPECT_TRUE(e.Is(kErrDeadlineExceeded));
    EXPECT_TRUE(e.Timeout());
    EXPECT_TRUE(e.Temporary());
    EXPECT_TRUE(e.IsNetwork());
    EXPECT_EQ(e.Kind(), ErrorKind::kOp);
    EXPECT_EQ(e.Data().op, "read");
    EXPECT_EQ(e.Message(), "read tcp 127.0.0.1:50000->127.0.0.1:443: i/o timeout");
    // Started after it.
    EXPECT_TRUE((co_await client->Read(buf)).error().Timeout());
    // The other direction has its own deadline: writes still work.
    CO_ASSERT((co_await client->Write(buf)).has_value());

    // Cleared while a read waits: the read goes on and gets the data.
    CO_ASSERT(client->SetReadDeadline(net::Clock::now() + 40ms).has_value());
    auto clear_then_send = [&]() -> asio::awaitable<void> {
      co_await SleepFor(10ms);
      EXPECT_TRUE(client->SetReadDeadline(net::kNoDeadline).has_value());
      co_await SleepFor(60ms);
      client->SetReadFaults({});
      EXPECT_TRUE((co_await server->Write(std::span(buf, 3))).has_value());
    };
    auto late = co_await (client->Read(buf) && clear_then_send());
    EXPECT_EQ(late.value_or(0), 3u);

    // Brought forward while a write waits on a stalled direction.
    server->SetReadFaults({.stall = true});
    auto bring_forward = [&]() -> asio::awaitable<void> {
      co_await SleepFor(10ms);
      EXPECT_TRUE(client->SetDeadline(net::Clock::now()).has_value());
    };
    auto w = co_await (client->Write(buf) && bring_forward());
    CO_ASSERT(!w.has_value());
    EXPECT_TRUE(w.error().Timeout());
    EXPECT_EQ(w.error().Data().op, "write");
  }());
}

TEST(MemConn, FaultsShapeWhatTheReaderSees) {
  RunCo([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const Bytes data = Sequence(100);

    // Short reads: never more than the chunk, whatever the buffer.
    {
      auto [client, server] = MemPipe(ex, {.to_client = {.max_chunk = 7}});
      CO_ASSERT((co_await server->Write(data)).has_value());
      server->Close();
      auto d = co_await Drain(*client);
      EXPECT_EQ(d.data, data);
      EXPECT_EQ(d.reads.size(), 15u);
      for (size_t n : d.reads) EXPECT_LE(n, 7u);
      EXPECT_TRUE(d.error && d.error->Is(kErrEof));
    }
    // A reset after K bytes: K bytes arrive, then ECONNRESET classified as
    // TcpConn classifies it; the write that crossed the limit fails too.
    {
      auto [client, server] = MemPipe(ex, {.to_client = {.reset_after = 40}});
      auto w = co_await server->Write(data);
      CO_ASSERT(!w.has_value());
      EXPECT_EQ(w.error().Errno(), ECONNRESET);
      auto d = co_await Drain(*client);
      EXPECT_EQ(d.data, Bytes(data.begin(), data.begin() + 40));
      CO_ASSERT(d.error.has_value());
      EXPECT_EQ(d.error->Errno(), ECONNRESET);
      EXPECT_TRUE(d.error->IsNetwork());
      EXPECT_TRUE(d.error->Temporary());
      EXPECT_FALSE(d.error->Timeout());
      EXPECT_FALSE(d.error->Is(kErrEof));
      EXPECT_EQ(d.error->Message(),
                "read tcp 127.0.0.1:50000->127.0.0.1:443: connection reset by peer");
    }
    // End of stream after K bytes, with the writer still open.
    {
      auto [client, server] = MemPipe(ex, {.to_client = {.eof_after = 40}});
      CO_ASSERT((co_await server->Write(data)).has_value());
      auto d = co_await Drain(*client);
      EXPECT_EQ(d.data, Bytes(data.begin(), data.begin() + 40));
      EXPECT_TRUE(d.error && d.error->Is(kErrEof));
    }
    // A stall holds bytes back until it is lifted; limits count from then.
    {
      auto [client, server] = MemPipe(ex);
      CO_ASSERT((co_await server->Write(std::span(data).first(10))).has_value());
      client->SetReadFaults({.stall = true});
      CO_ASSERT(client->SetReadDeadline(net::Clock::now() + 30ms).has_value());
      uint8_t buf[64];
      EXPECT_TRUE((co_await client->Read(buf)).error().Timeout());
      EXPECT_EQ(client->Buffered(), 10u);
      CO_ASSERT(client->SetReadDeadline(net::kNoDeadline).has_value());
      client->SetReadFaults({.reset_after = 4});
      auto d = co_await Drain(*client);
      EXPECT_EQ(d.data, Bytes(data.begin(), data.begin() + 4));
      EXPECT_TRUE(d.error && d.error->Errno() == ECONNRESET);
    }
  }());
}

TEST(MemListener, DialledConnectionsAreAcceptedInOrder) {
  RunCo([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MemListener l(ex, "127.0.0.1:8443");
    auto dial = l.Dialer();
    // Two Accepts waiting at once, as a server with several acceptors has.
    auto [first, second, a, b] = co_await (
        l.Accept() && l.Accept() && dial("tcp", "127.0.0.1:8443") && dial("tcp", "127.0.0.1:8443"));
    CO_ASSERT(first.has_value() && second.has_value() && a.has_value() && b.has_value());
    std::vector<net::ConnPtr> accepted = {*first, *second};
    EXPECT_EQ((*a)->RemoteAddr(), "127.0.0.1:8443");
    EXPECT_EQ(accepted[0]->RemoteAddr(), (*a)->LocalAddr());
    EXPECT_EQ(accepted[1]->RemoteAddr(), (*b)->LocalAddr());
    EXPECT_NE((*a)->LocalAddr(), (*b)->LocalAddr());
    EXPECT_EQ(l.Accepted().size(), 2u);

    // Another address, or a closed listener, refuses as a real one would.
    auto wrong = co_await dial("tcp", "127.0.0.1:8444");
    CO_ASSERT(!wrong.has_value());
    EXPECT_EQ(wrong.error().Errno(), ECONNREFUSED);
    auto closer = [&]() -> asio::awaitable<void> {
      co_await SleepFor(10ms);
      l.Close();
    };
    auto pending = co_await (l.Accept() && closer());
    CO_ASSERT(!pending.has_value());
    EXPECT_TRUE(pending.error().Is(kErrClosed));
    EXPECT_EQ((co_await dial("tcp", "127.0.0.1:8443")).error().Errno(), ECONNREFUSED);
  }());
}

}  // namespace
}  // namespace vp::testing
