// What every encoding transport's connections promise, checked for each of
// them alike: data both ways at once, what TryWrite took going out ahead of
// later writes, a failed background send failing what follows, and Close.
// The client end comes from the transport's client factory with the
// arguments its server factory announces, the server end from that server
// factory, over an in-memory stream (which takes no non-waiting writes) or
// a loopback TCP connection.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <new>

#include "support/bytes.h"
#include "support/loopback.h"
#include "support/memconn.h"
#include "support/process.h"
#include "support/run.h"
#include "support/stream.h"
#include "transports/brume/brume.h"
#include "transports/nimbus/nimbus.h"
#include "transports/vesper/factories.h"

namespace vp::transports {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using vp::testing::ReadN;
using vp::testing::RunCo;
using vp::testing::SeededBytes;
using vp::testing::WriteAll;
using Bytes = std::vector<uint8_t>;

struct Brume {
  static base::TransportPtr New() { return brume::NewTransport(); }
};
struct Nimbus {
  static base::TransportPtr New() { return nimbus::NewTransport(); }
};
struct Vesper {
  static base::TransportPtr New() { return vesper::NewTransport(); }
};

struct Ends {
  net::ConnPtr client, server;
};

// A stream whose Writes throw once `broken` is set, as a failed allocation
// would inside a send.
class BreakableConn final : public net::WrappedConn {
 public:
  BreakableConn(net::ConnPtr inner, std::shared_ptr<bool> broken)
      : WrappedConn(std::move(inner)), broken_(std::move(broken)) {}
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (*broken_) throw std::bad_alloc();
    co_return co_await inner_->Write(buf);
  }

 private:
  std::shared_ptr<bool> broken_;
};

template <typename Kind>
class TransportContract : public ::testing::Test {
 protected:
  // Runs both sides of the handshake over `c` (the client's end of the
  // stream) and `s` (the server's).
  asio::awaitable<Ends> Connect(net::ConnPtr c, net::ConnPtr s) {
    auto t = Kind::New();
    auto sf = t->ServerFactory(dir_.Path(), std::nullopt);
    auto cf = t->ClientFactory("");
    EXPECT_TRUE(sf.has_value() && cf.has_value());
    if (!sf || !cf) co_return Ends{};
    auto parsed = (*cf)->ParseArgs((*sf)->Args().value_or(vp::Args{}));
    EXPECT_TRUE(parsed.has_value()) << parsed.error().Message();
    if (!parsed) co_return Ends{};
    net::DialFunc given = [c](std::string, std::string) -> asio::awaitable<Result<net::ConnPtr>> {
      co_return c;
    };
    auto [client, server] =
        co_await ((*cf)->Dial("tcp", "127.0.0.1:443", given, *parsed) && (*sf)->WrapConn(s));
    EXPECT_TRUE(client.has_value()) << client.error().Message();
    EXPECT_TRUE(server.has_value()) << server.error().Message();
    co_return Ends{client.value_or(nullptr), server.value_or(nullptr)};
  }

  // One message each way, so that both handshakes are wholly over (nimbus
  // takes its first write for the magic and finds the peer's in its first
  // read).
  static asio::awaitable<bool> Greet(const Ends& e) {
    const Bytes hi = {'h', 'i'};
    auto [up, down, got_up, got_down] =
        co_await (WriteAll(*e.client, hi) && WriteAll(*e.server, hi) && ReadN(*e.server, 2) &&
                  ReadN(*e.client, 2));
    co_return up&& down&& got_up == hi&& got_down == hi;
  }

  vp::testing::ScratchDir dir_;
};

using Kinds = ::testing::Types<Brume, Nimbus, Vesper>;
class KindNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    if (std::is_same_v<T, Brume>) return "brume";
    if (std::is_same_v<T, Nimbus>) return "nimbus";
    return "vesper";
  }
};
TYPED_TEST_SUITE(TransportContract, Kinds, KindNames);

// Writes of many sizes in both directions at once, several megabytes each
// way; then the client's Close ends the server's Read, which is not a
// time-out (the handshake's deadline is gone once it succeeded).
TYPED_TEST(TransportContract, LargeTransfersBothWaysAtOnce) {
  RunCo([this]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [c, s] = vp::testing::MemPipe(ex);
    Ends e = co_await this->Connect(c, s);
    CO_ASSERT(e.client && e.server);
    const Bytes up = SeededBytes(6 << 20, 0x5a), down = SeededBytes(4 << 20, 0xa5);
    auto send = [](net::ConnPtr c, const Bytes& data) -> asio::awaitable<bool> {
      for (size_t off = 0; off < data.size();) {
        const size_t n = std::min<size_t>(data.size() - off, 1 + off % 50000);
        Result<size_t> w = co_await c->Write(std::span(data).subspan(off, n));
        if (!w) co_return false;
        off += n;
      }
      co_return true;
    };
    auto [sent_up, sent_down, got_up, got_down] =
        co_await (send(e.client, up) && send(e.server, down) && ReadN(*e.server, up.size()) &&
                  ReadN(*e.client, down.size()));
    EXPECT_TRUE(sent_up && sent_down);
    EXPECT_TRUE(got_up == up);
    EXPECT_TRUE(got_down == down);
    e.client->Close();
    uint8_t b[16];
    auto r = co_await e.server->Read(b);
    CO_ASSERT(!r.has_value());
    EXPECT_FALSE(r.error().Timeout()) << r.error().Message();
  }());
}

// What TryWrite takes goes out in order with what is written after it:
// over a stream without non-waiting writes all of it in the background,
// which a second TryWrite declines to overtake and Write and Flush wait for;
// over TCP at once, and TryRead decodes what has come.
TYPED_TEST(TransportContract, WhatTryWriteTookGoesAheadOfLaterWrites) {
  RunCo([this]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [c, s] = vp::testing::MemPipe(ex);
    Ends e = co_await this->Connect(c, s);
    CO_ASSERT(e.client && e.server);
    CO_ASSERT(co_await this->Greet(e));
    const Bytes first = SeededBytes(100000, 1), second = SeededBytes(5000, 2);
    auto took = e.client->TryWrite(first);
    CO_ASSERT(took.has_value() && took->has_value());
    EXPECT_EQ(**took, first.size());
    EXPECT_FALSE(e.client->TryWrite(second).has_value()) << "the first is still on its way";
    auto write_rest = [](net::ConnPtr c, const Bytes& b) -> asio::awaitable<bool> {
      Result<size_t> w = co_await c->Write(b);
      if (!w) co_return false;
      Result<void> f = co_await c->Flush();
      co_return f.has_value();
    };
    auto [wrote, got] =
        co_await (write_rest(e.client, second) && ReadN(*e.server, first.size() + second.size()));
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(got == vp::testing::Cat({first, second}));

    auto [tc, ts] = co_await vp::testing::LoopbackPair();
    Ends t = co_await this->Connect(tc, ts);
    CO_ASSERT(t.client && t.server);
    CO_ASSERT(co_await this->Greet(t));
    const Bytes ping = {'p', 'i', 'n', 'g'};
    auto sent = t.client->TryWrite(ping);
    CO_ASSERT(sent.has_value() && sent->has_value());
    EXPECT_EQ(**sent, 4u);
    CO_ASSERT(t.server->SetReadDeadline(net::Clock::now() + 5s).has_value());
    Bytes read;
    int tried = 0;
    uint8_t buf[16];
    for (int i = 0; i < 100 && read.size() < ping.size(); ++i) {
      Result<void> ready = co_await t.server->WaitReadable();
      CO_ASSERT(ready.has_value());
      auto r = t.server->TryRead(buf);
      if (!r) continue;  // a piece of a frame: wait for the rest
      CO_ASSERT(r->has_value());
      tried++;
      read.insert(read.end(), buf, buf + **r);
    }
    EXPECT_EQ(read, ping);
    EXPECT_GT(tried, 0);
  }());
}

// Once the send of what TryWrite took has failed, the bytes behind it can
// never be read: every later Write, TryWrite and Flush fails with that
// send's error, whether the stream failed (a reset) or the send itself did.
TYPED_TEST(TransportContract, AFailedBackgroundSendFailsWhatFollows) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "the stream resets" : "the send throws");
    RunCo([this, reset]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [c, s] = vp::testing::MemPipe(ex);
      auto broken = std::make_shared<bool>(false);
      Ends e = co_await this->Connect(std::make_shared<BreakableConn>(c, broken), s);
      CO_ASSERT(e.client && e.server);
      CO_ASSERT(co_await this->Greet(e));
      if (reset) {
        s->SetReadFaults({.reset_after = 10});
      } else {
        *broken = true;
      }
      const Bytes first = SeededBytes(100000, 3), second = SeededBytes(100, 4);
      auto took = e.client->TryWrite(first);
      CO_ASSERT(took.has_value() && took->has_value());
      auto check = [reset](const Error& err) {
        if (reset) {
          EXPECT_EQ(err.Errno(), ECONNRESET) << err.Message();
        } else {
          EXPECT_EQ(err.Message(), "sending the rest of a write failed");
        }
      };
      auto w = co_await e.client->Write(second);
      CO_ASSERT(!w.has_value());
      check(w.error());
      auto f = co_await e.client->Flush();
      CO_ASSERT(!f.has_value());
      check(f.error());
      auto again = e.client->TryWrite(second);
      CO_ASSERT(again.has_value() && !again->has_value());
      check(again->error());
      e.client->Close();
      e.server->Close();
    }());
  }
}

// Close is idempotent and fails the closed end's own calls; the peer reads
// the end (or a failure, never a time-out), and a Read the peer has pending
// is ended by its own Close at once.
TYPED_TEST(TransportContract, CloseEndsBothSides) {
  RunCo([this]() -> asio::awaitable<void> {
    auto [tc, ts] = co_await vp::testing::LoopbackPair();
    Ends e = co_await this->Connect(tc, ts);
    CO_ASSERT(e.client && e.server);
    CO_ASSERT(co_await this->Greet(e));
    e.client->Close();
    e.client->Close();
    uint8_t b[8];
    Result<size_t> own_read = co_await e.client->Read(b);
    EXPECT_FALSE(own_read.has_value());
    Result<size_t> own_write = co_await e.client->Write(std::span(b, 1));
    EXPECT_FALSE(own_write.has_value());
    CO_ASSERT(e.server->SetReadDeadline(net::Clock::now() + 5s).has_value());
    auto r = co_await e.server->Read(b);
    CO_ASSERT(!r.has_value());
    EXPECT_FALSE(r.error().Timeout()) << r.error().Message();

    auto ex = co_await asio::this_coro::executor;
    auto [c, s] = vp::testing::MemPipe(ex);
    Ends p = co_await this->Connect(c, s);
    CO_ASSERT(p.client && p.server);
    CO_ASSERT(co_await this->Greet(p));
    auto pending = [](net::ConnPtr c) -> asio::awaitable<Result<size_t>> {
      uint8_t b[8];
      co_return co_await c->Read(b);
    };
    auto closer = [](net::ConnPtr c) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      co_await t.async_wait(asio::use_awaitable);
      c->Close();
    };
    const auto t0 = net::Clock::now();
    auto read = co_await (pending(p.server) && closer(p.server));
    EXPECT_FALSE(read.has_value());
    EXPECT_LT(net::Clock::now() - t0, 2s);
    p.client->Close();
  }());
}

}  // namespace
}  // namespace vp::transports
