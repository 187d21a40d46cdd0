// vesper connections over in-memory streams: data in every IAT mode, the
// shape of the bytes on the wire, a bridge's silence towards probes, and
// what broken or trickling streams do to a connection.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "common/csrand/csrand.h"
#include "core/clock.h"
#include "support/bytes.h"
#include "support/run.h"
#include "support/stream.h"
#include "transports/vesper/vesper_test_util.h"

namespace vp::transports::vesper {
namespace {

using namespace testutil;
using vp::testing::ScratchDir;
using namespace boost::asio::experimental::awaitable_operators;
using vp::testing::ReadN;
using vp::testing::RunCo;
using vp::testing::WriteAll;

vp::Args IatOption(int mode) {
  vp::Args a;
  a.Add("iat-mode", std::to_string(mode));
  return a;
}

// Both directions at once, large enough for many bursts, with every pairing
// of IAT modes that matters (each side shapes its own writes).
TEST(VesperConn, TransfersBothWaysInEveryIatMode) {
  struct Case {
    int client, bridge;
    size_t bytes;
  };
  const Case cases[] = {{0, 0, 3 << 20},  {1, 1, 96 << 10}, {2, 2, 96 << 10},
                        {0, 2, 96 << 10}, {2, 0, 96 << 10}, {1, 2, 64 << 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "client " << c.client << " bridge " << c.bridge);
    ScratchDir dir;
    RunCo([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto bridge = Bridge::Start(ex, dir.Path(), IatOption(c.bridge));
      CO_ASSERT(bridge);
      auto conn = co_await DialVesper(*bridge, ClientArgsFor(*bridge->factory, c.client));
      CO_ASSERT(conn.has_value());
      auto data = vp::testing::SeededBytes(c.bytes, static_cast<uint32_t>(c.bytes));
      auto [ok, echoed] = co_await (WriteAll(**conn, data, 7000) && ReadN(**conn, data.size()));
      EXPECT_TRUE(ok);
      EXPECT_TRUE(echoed == data);
      (*conn)->Close();
    }());
  }
}

// A reader that waits for readiness before each small read gets every byte:
// decoded bytes waiting in the connection make it ready though the network
// has nothing more to say.
TEST(VesperConn, ReadyWhileDecodedBytesWait) {
  ScratchDir dir;
  RunCo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto bridge = Bridge::Start(ex, dir.Path(), IatOption(0));
    CO_ASSERT(bridge);
    auto conn = co_await DialVesper(*bridge, ClientArgsFor(*bridge->factory, 0));
    CO_ASSERT(conn.has_value());
    auto data = vp::testing::SeededBytes(4000, 17);
    CO_ASSERT((co_await (*conn)->Write(data)).has_value());
    CO_ASSERT((*conn)->SetReadDeadline(net::Clock::now() + 5s).has_value());
    std::vector<uint8_t> got;
    uint8_t buf[10];
    for (int i = 0; i < 1000 && got.size() < data.size(); ++i) {
      auto ready = co_await (*conn)->WaitReadable();
      CO_ASSERT(ready.has_value());
      // Let the whole echo arrive, so the rest waits decoded, not on the wire.
      if (got.empty()) co_await SleepFor(100ms);
      auto n = co_await (*conn)->Read(buf);
      CO_ASSERT(n.has_value());
      got.insert(got.end(), buf, buf + *n);
    }
    EXPECT_TRUE(got == data);
    (*conn)->Close();
    auto closed = co_await (*conn)->WaitReadable();
    EXPECT_FALSE(closed.has_value());
  }());
}

std::set<int64_t> BridgeTable(const ScratchDir& dir) {
  std::ifstream f(dir.Join("vesper_state.json"));
  std::stringstream ss;
  ss << f.rdbuf();
  auto st = DecodeState(ss.str());
  EXPECT_TRUE(st.has_value());
  auto seed = common::drbg::SeedFromHex(st->drbg_seed);
  EXPECT_TRUE(seed.has_value());
  auto v = TableValues(*seed, 1448);
  return {v.begin(), v.end()};
}

// Every write on the wire ends where a length from the bridge's table says:
// in mode 0 each burst is padded to a table length modulo 1448 (or 21 beyond
// it when the gap was smaller than a frame) and leaves in one write; in mode
// 2 every single write is a table length. The client adopts the bridge's
// table once it has read the seed frame.
TEST(VesperConn, WireLengthsFollowTheBridgeTable) {
  for (int mode : {0, 2}) {
    SCOPED_TRACE(mode);
    ScratchDir dir;
    RunCo([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto bridge = Bridge::Start(ex, dir.Path(), IatOption(mode));
      CO_ASSERT(bridge);
      auto table = BridgeTable(dir);
      auto client_writes = std::make_shared<std::vector<size_t>>();
      auto conn =
          co_await DialVesper(*bridge, ClientArgsFor(*bridge->factory, mode), {}, client_writes);
      CO_ASSERT(conn.has_value());
      std::vector<uint8_t> ping = {1, 2, 3};
      CO_ASSERT(co_await WriteAll(**conn, ping, 3));
      CO_ASSERT((co_await ReadN(**conn, 3)) == ping);
      size_t client_base = client_writes->size();
      size_t server_base = bridge->server_writes->size();

      std::mt19937 rng(mode + 1);
      const int rounds = 30;
      for (int i = 0; i < rounds; ++i) {
        auto msg = vp::testing::SeededBytes(rng() % 5000, rng());
        CO_ASSERT(co_await WriteAll(**conn, msg, msg.size() + 1));
        if (!msg.empty()) CO_ASSERT((co_await ReadN(**conn, msg.size())) == msg);
      }
      auto check = [&](const std::vector<size_t>& writes, size_t from, const char* who) {
        for (size_t i = from; i < writes.size(); ++i) {
          int64_t n = static_cast<int64_t>(writes[i]);
          bool ok = mode == 0 ? table.count(n % 1448) || table.count((n - 21) % 1448) ||
                                    (n % 1448 == 0 && table.count(1448))
                              : table.count(n) || n == 1448;
          EXPECT_TRUE(ok) << who << " write " << i << " of " << n << " bytes";
        }
      };
      check(*client_writes, client_base, "client");
      check(*bridge->server_writes, server_base, "bridge");
      if (mode == 0) {
        // One Write, one write on the stream.
        EXPECT_EQ(client_writes->size() - client_base, static_cast<size_t>(rounds));
      }
      (*conn)->Close();
    }());
  }
}

TEST(VesperConn, WriteDeadlinesAreRefusedReadDeadlinesWork) {
  ScratchDir dir;
  RunCo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto bridge = Bridge::Start(ex, dir.Path(), {});
    CO_ASSERT(bridge);
    auto conn = co_await DialVesper(*bridge, ClientArgsFor(*bridge->factory, 0));
    CO_ASSERT(conn.has_value());
    auto d = (*conn)->SetDeadline(net::Clock::now() + 1s);
    CO_ASSERT(!d.has_value());
    EXPECT_TRUE(d.error().Is(kErrNotSupported));
    EXPECT_EQ(d.error().Errno(), ENOTSUP);
    EXPECT_TRUE((*conn)->SetWriteDeadline(net::Clock::now() + 1s).error().Is(kErrNotSupported));
    CO_ASSERT((*conn)->SetReadDeadline(net::Clock::now() + 100ms).has_value());
    uint8_t buf[16];
    auto r = co_await (*conn)->Read(buf);
    CO_ASSERT(!r.has_value());
    EXPECT_TRUE(r.error().Timeout());
  }());
}

// A raw client message for `f`'s bridge, built by the client's own code.
std::vector<uint8_t> ValidClientMessage(const ServerFactory& f, WallClock clock = {}) {
  auto kp = ntor::NewKeypair(ntor::KeyEncoding::kElligator);
  ClientHandshake hs(f.State().node_id, f.State().identity_key.Public(), std::move(*kp),
                     std::move(clock));
  return *hs.GenerateHandshake();
}

struct ProbeResult {
  size_t received = 0;
  std::chrono::milliseconds closed_after{0};
};

// Connects, sends `bytes` (in one write) and reads until the bridge closes.
asio::awaitable<ProbeResult> Probe(net::DialFunc dial, std::string addr, std::vector<uint8_t> bytes,
                                   std::chrono::milliseconds pause = 0ms) {
  ProbeResult res;
  auto c = co_await dial("tcp", addr);
  if (!c) {
    ADD_FAILURE() << c.error().Message();
    co_return res;
  }
  auto t0 = net::Clock::now();
  if (!bytes.empty()) (void)co_await (*c)->Write(bytes);
  if (pause.count()) co_await SleepFor(pause);
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await (*c)->Read(buf);
    if (!n) break;
    res.received += *n;
  }
  res.closed_after = std::chrono::duration_cast<std::chrono::milliseconds>(net::Clock::now() - t0);
  (*c)->Close();
  co_return res;
}

asio::awaitable<void> HealthyClient(const Bridge& bridge, vp::Args args, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto conn = co_await DialVesper(bridge, args);
    CO_ASSERT(conn.has_value());
    auto data = vp::testing::SeededBytes(20000, i);
    auto [ok, echoed] = co_await (WriteAll(**conn, data, 4096) && ReadN(**conn, data.size()));
    EXPECT_TRUE(ok && echoed == data);
    (*conn)->Close();
    co_await SleepFor(100ms);
  }
}

// Nothing a prober sends gets a byte back; every probe's connection stays
// open until the bridge's fixed delay after it connected, then closes; a
// real client meanwhile is served. Times are compressed: a 1 s handshake
// limit plus a 500 ms close delay.
TEST(VesperConn, ProbesGetSilenceAndAFixedClose) {
  ScratchDir dir;
  RunCo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ServerFactoryOptions opts;
    opts.handshake_timeout = 1s;
    opts.close_delay = 500ms;
    auto bridge = Bridge::Start(ex, dir.Path(), {}, opts);
    CO_ASSERT(bridge);
    auto addr = bridge->Addr();

    // A valid message is answered once; the same bytes again are a replay.
    auto valid = ValidClientMessage(*bridge->factory);
    auto answered = co_await [&]() -> asio::awaitable<size_t> {
      auto c = co_await bridge->Dialer()("tcp", addr);
      if (!c) co_return 0;
      (void)co_await (*c)->Write(valid);
      std::vector<uint8_t> buf(8192);
      auto n = co_await (*c)->Read(buf);
      (*c)->Close();
      co_return n.value_or(0);
    }();
    EXPECT_GE(answered, 141u);

    auto trailing = ValidClientMessage(*bridge->factory);
    trailing.push_back(0);
    auto two_hours_behind = ValidClientMessage(*bridge->factory, [] { return UnixNow() - 7200; });
    std::vector<std::vector<uint8_t>> probes = {
        {},
        vp::testing::SeededBytes(1, 1),
        vp::testing::SeededBytes(63, 2),
        vp::testing::SeededBytes(141, 3),
        vp::testing::SeededBytes(5000, 4),
        vp::testing::SeededBytes(8191, 5),
        vp::testing::SeededBytes(8192, 6),
        vp::testing::SeededBytes(8193, 7),
        vp::testing::SeededBytes(30000, 8),
        valid,
        trailing,
        two_hours_behind,
    };
    std::vector<ProbeResult> results(probes.size());
    auto run_all = [&]() -> asio::awaitable<void> {
      // Start them together; each is its own connection.
      std::vector<std::shared_ptr<ProbeResult>> out;
      for (size_t i = 0; i < probes.size(); ++i) {
        auto slot = std::make_shared<ProbeResult>();
        out.push_back(slot);
        asio::co_spawn(
            ex,
            [](net::DialFunc d, std::string a, std::vector<uint8_t> b,
               std::shared_ptr<ProbeResult> s) -> asio::awaitable<void> {
              *s = co_await Probe(d, a, b);
            }(bridge->Dialer(), addr, probes[i], slot),
            asio::detached);
      }
      co_await HealthyClient(*bridge, ClientArgsFor(*bridge->factory, 0), 5);
      for (int i = 0; i < 150; ++i) {
        bool all = true;
        for (auto& s : out) all = all && s->closed_after.count() != 0;
        if (all) break;
        co_await SleepFor(100ms);
      }
      for (size_t i = 0; i < out.size(); ++i) results[i] = *out[i];
    };
    co_await run_all();
    for (size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "probe " << i << " of " << probes[i].size() << " bytes");
      EXPECT_EQ(results[i].received, 0u);
      EXPECT_GE(results[i].closed_after, 1400ms);
      EXPECT_LE(results[i].closed_after, 6000ms);  // slack for a loaded machine
    }
    int replays = 0, invalid = 0;
    for (const auto& e : *bridge->failures) {
      replays += e == kErrReplayedHandshake;
      invalid += e == kErrInvalidHandshake;
    }
    EXPECT_EQ(replays, 1);
    EXPECT_GE(invalid, 3);  // 8192, 8193, 30000 bytes; the wrong hour
  }());
}

TEST(VesperConn, ClientClockAnHourOffIsAcceptedTwoHoursIsNot) {
  ScratchDir dir;
  RunCo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ServerFactoryOptions opts;
    opts.handshake_timeout = 1s;
    opts.close_delay = 0ms;
    auto bridge = Bridge::Start(ex, dir.Path(), {}, opts);
    CO_ASSERT(bridge);
    for (int64_t off : {3600, -3600, 7200, -7200}) {
      SCOPED_TRACE(off);
      auto conn = co_await DialVesper(*bridge, ClientArgsFor(*bridge->factory, 0),
                                      [off] { return UnixNow() + off; });
      if (off == 3600 || off == -3600) {
        CO_ASSERT(conn.has_value());
        std::vector<uint8_t> msg = {9, 8, 7};
        CO_ASSERT(co_await WriteAll(**conn, msg, 3));
        EXPECT_EQ(co_await ReadN(**conn, 3), msg);
        (*conn)->Close();
      } else {
        EXPECT_FALSE(conn.has_value());
      }
    }
  }());
}

// Flips one bit of the n-th write that passes through it.
class TamperConn final : public net::WrappedConn {
 public:
  TamperConn(net::ConnPtr inner, int write_index, size_t offset, uint8_t bit)
      : WrappedConn(std::move(inner)), write_index_(write_index), offset_(offset), bit_(bit) {}
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (count_++ != write_index_ || offset_ >= buf.size()) co_return co_await inner_->Write(buf);
    std::vector<uint8_t> copy(buf.begin(), buf.end());
    copy[offset_] ^= bit_;
    co_return co_await inner_->Write(copy);
  }

 private:
  int count_ = 0, write_index_;
  size_t offset_;
  uint8_t bit_;
};

// A damaged frame, a peer that stops in the middle of one and a peer that
// floods garbage each end their own connection and nothing else.
TEST(VesperConn, DamagedStreamsEndOnlyTheirConnection) {
  ScratchDir dir;
  RunCo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto bridge = Bridge::Start(ex, dir.Path(), {});
    CO_ASSERT(bridge);
    auto addr = bridge->Addr();
    auto args = ClientArgsFor(*bridge->factory, 0);

    // Write 0 is the handshake; write 1 the first burst: length, tag, body.
    for (size_t offset : {size_t{0}, size_t{1}, size_t{7}, size_t{40}}) {
      SCOPED_TRACE(offset);
      ClientFactory cf(NewTransport());
      auto parsed = cf.ParseArgs(args);
      net::DialFunc dial = [offset, inner = bridge->Dialer()](
                               std::string n,
                               std::string a) -> asio::awaitable<Result<net::ConnPtr>> {
        auto c = co_await inner(n, a);
        if (!c) co_return c;
        co_return net::ConnPtr(std::make_shared<TamperConn>(*c, 1, offset, 0x10));
      };
      auto conn = co_await cf.Dial("tcp", addr, dial, *parsed);
      CO_ASSERT(conn.has_value());
      // Enough further bytes that even a damaged length is satisfied.
      for (int i = 0; i < 4; ++i) {
        auto data = vp::testing::SeededBytes(2000, i);
        if (!co_await (*conn)->Write(data)) break;
      }
      uint8_t buf[4096];
      size_t got = 0;
      for (int i = 0; i < 100; ++i) {
        auto n = co_await (*conn)->Read(buf);
        if (!n) break;
        got += *n;
      }
      EXPECT_EQ(got, 0u);  // the bridge echoed nothing of the damaged stream
      (*conn)->Close();
    }

    // Stops mid-frame, and floods, on the raw stream after a real handshake.
    for (int kind : {0, 1}) {
      auto conn = co_await DialVesper(*bridge, args);
      CO_ASSERT(conn.has_value());
      auto raw = static_cast<Conn&>(**conn).Stream();
      if (kind == 0) {
        auto junk = vp::testing::SeededBytes(700, 99);
        (void)co_await raw->Write(junk);
        raw->Close();
      } else {
        auto junk = vp::testing::SeededBytes(4 << 20, 98);
        (void)co_await raw->Write(std::span(junk).first(200000));
        uint8_t buf[64];
        auto n = co_await (*conn)->Read(buf);
        EXPECT_FALSE(n.has_value());
        (*conn)->Close();
      }
    }
    co_await HealthyClient(*bridge, args, 2);
    size_t tag_errors = 0;
    for (const auto& e : *bridge->failures) tag_errors += e == framing::kErrTagMismatch;
    EXPECT_EQ(tag_errors, 0u);  // handshakes never failed; the frames did, per connection
  }());
}

// Streams that deliver one byte per read, both ways: the handshakes and the
// frame decoders of both sides must resume at every byte boundary.
TEST(VesperConn, OneByteReadsEitherWay) {
  for (int mode : {0, 2}) {
    SCOPED_TRACE(mode);
    ScratchDir dir;
    RunCo([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto bridge = Bridge::Start(ex, dir.Path(), IatOption(mode));
      CO_ASSERT(bridge);
      vp::testing::MemPipeOptions trickle;
      trickle.to_server.max_chunk = 1;
      trickle.to_client.max_chunk = 1;
      auto args = ClientArgsFor(*bridge->factory, mode);
      auto conn = co_await DialVesper(*bridge, args, trickle);
      CO_ASSERT(conn.has_value());
      auto data = vp::testing::SeededBytes(20000, 5);
      auto [ok, echoed] = co_await (WriteAll(**conn, data, 3000) && ReadN(**conn, data.size()));
      EXPECT_TRUE(ok);
      EXPECT_TRUE(echoed == data);
      (*conn)->Close();
    }());
  }
}

// A stream that breaks inside a frame fails the connection's Read with the
// stream's own error instead of leaving it waiting for the rest of the
// frame; a silent stream is ended by the read deadline. The bridge goes on
// serving others.
TEST(VesperConn, StreamBreakingInsideAFrameFailsTheRead) {
  struct Case {
    const char* name;
    vp::testing::Faults faults;
  };
  // The smallest frame is 21 bytes, so 10 is always inside the first one.
  const Case cases[] = {
      {"reset", {.reset_after = 10}},
      {"end of stream", {.eof_after = 10}},
      {"stall", {.stall = true}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScratchDir dir;
    RunCo([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto bridge = Bridge::Start(ex, dir.Path(), {});
      CO_ASSERT(bridge);
      auto args = ClientArgsFor(*bridge->factory, 0);
      auto conn = co_await DialVesper(*bridge, args);
      CO_ASSERT(conn.has_value());
      auto mem =
          std::dynamic_pointer_cast<vp::testing::MemConn>(static_cast<Conn&>(**conn).Stream());
      CO_ASSERT(mem != nullptr);
      // The handshake read took all the bridge wrote, so the next byte
      // read begins the echo's first frame.
      CO_ASSERT(mem->Buffered() == 0);
      mem->SetReadFaults(tc.faults);
      const bool stall = tc.faults.stall;
      CO_ASSERT((*conn)->SetReadDeadline(net::Clock::now() + (stall ? 200ms : 10s)).has_value());
      std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
      CO_ASSERT((co_await (*conn)->Write(hello)).has_value());
      uint8_t buf[64];
      auto r = co_await (*conn)->Read(buf);
      CO_ASSERT(!r.has_value());
      if (tc.faults.reset_after) {
        EXPECT_EQ(r.error().Errno(), ECONNRESET) << r.error().Message();
      } else if (tc.faults.eof_after) {
        EXPECT_TRUE(r.error().Is(kErrEof)) << r.error().Message();
      }
      EXPECT_EQ(r.error().Timeout(), stall) << r.error().Message();
      (*conn)->Close();
      co_await HealthyClient(*bridge, args, 1);
    }());
  }
}

// Holds the first Read until `open` is set, so that everything the bridge
// wrote by then arrives in the client's handshake read.
class GateConn final : public net::WrappedConn {
 public:
  GateConn(net::ConnPtr inner, std::shared_ptr<bool> open)
      : WrappedConn(std::move(inner)), open_(std::move(open)) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    for (int i = 0; i < 500 && !*open_; ++i) co_await SleepFor(10ms);
    co_return co_await inner_->Read(buf);
  }

 private:
  std::shared_ptr<bool> open_;
};

// TryRead hands on what has come decoded, the rest of a burst included,
// with Read for what is still on the wire. The timed modes leave writes to
// Write. (What TryWrite takes in mode 0 is the transports' common contract.)
TEST(VesperConn, TryReadHandsOnDecodedBytesAndTimedModesLeaveWritesToWrite) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    ScratchDir dir;
    RunCo([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto bridge = Bridge::Start(ex, dir.Path(), IatOption(0));
      CO_ASSERT(bridge);
      auto conn = co_await DialVesper(*bridge, ClientArgsFor(*bridge->factory, mode));
      CO_ASSERT(conn.has_value());
      auto want = vp::testing::SeededBytes(105000, 1);
      if (mode != 0) {
        EXPECT_FALSE((*conn)->TryWrite(want).has_value());
        (*conn)->Close();
        co_return;
      }
      CO_ASSERT((co_await (*conn)->Write(want)).has_value());
      CO_ASSERT((*conn)->SetReadDeadline(net::Clock::now() + 5s).has_value());
      std::vector<uint8_t> got;
      int tried = 0;
      uint8_t buf[4096];
      for (int i = 0; i < 10000 && got.size() < want.size(); i++) {
        CO_ASSERT((co_await (*conn)->WaitReadable()).has_value());
        auto r = (*conn)->TryRead(buf);
        if (r) {
          CO_ASSERT(r->has_value());
          tried++;
        } else {
          r = co_await (*conn)->Read(buf);
          CO_ASSERT(r->has_value());
        }
        got.insert(got.end(), buf, buf + **r);
      }
      EXPECT_TRUE(got == want);
      EXPECT_GT(tried, 0);
      (*conn)->Close();
    }());
  }
}

// Data the bridge sends right after its answer, before the client has said
// anything, may arrive in the client's handshake read; it is delivered at
// once, not held back until some later bytes arrive.
TEST(VesperConn, DataTheBridgeSendsAtOnceIsDelivered) {
  ScratchDir dir;
  RunCo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto f = ServerFactory::New(NewTransport(), dir.Path(), {});
    CO_ASSERT(f.has_value());
    auto l = std::make_shared<vp::testing::MemListener>(ex);
    auto written = std::make_shared<bool>(false);
    std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
    asio::co_spawn(
        ex,
        [](std::shared_ptr<ServerFactory> f, std::shared_ptr<vp::testing::MemListener> l,
           std::shared_ptr<bool> written, std::vector<uint8_t> hello) -> asio::awaitable<void> {
          auto c = co_await l->Accept();
          if (!c) co_return;
          auto v = co_await f->WrapConn(*c);
          if (!v) co_return;
          (void)co_await (*v)->Write(hello);
          *written = true;
          uint8_t buf[64];
          while (co_await (*v)->Read(buf)) {
          }
          (*v)->Close();
        }(*f, l, written, hello),
        asio::detached);

    ClientFactory cf(NewTransport());
    auto parsed = cf.ParseArgs(ClientArgsFor(**f, 0));
    net::DialFunc dial = [written, inner = l->Dialer()](
                             std::string n,
                             std::string a) -> asio::awaitable<Result<net::ConnPtr>> {
      auto c = co_await inner(n, a);
      if (!c) co_return c;
      co_return net::ConnPtr(std::make_shared<GateConn>(*c, written));
    };
    auto conn = co_await cf.Dial("tcp", l->Addr(), dial, *parsed);
    CO_ASSERT(conn.has_value());
    CO_ASSERT((*conn)->SetReadDeadline(net::Clock::now() + 3s).has_value());
    uint8_t buf[64];
    auto t0 = net::Clock::now();
    auto n = co_await (*conn)->Read(buf);
    CO_ASSERT(n.has_value());
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + *n), hello);
    // Not merely when the read deadline ends the wait for more bytes.
    EXPECT_LT(net::Clock::now() - t0, 1s);
    (*conn)->Close();
    l->Close();
  }());
}

}  // namespace
}  // namespace vp::transports::vesper
