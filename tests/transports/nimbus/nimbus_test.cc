#include "transports/nimbus/nimbus.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/csrand/csrand.h"
#include "common/uniformdh/uniformdh.h"
#include "net/conn.h"
#include "support/memconn.h"
#include "support/run.h"

namespace vp::transports::nimbus {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using vp::testing::RunCo;
namespace uniformdh = common::uniformdh;

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> b(n);
  common::csrand::Bytes(b);
  return b;
}

TEST(NimbusMagic, SearchLimits) {
  Magic magic;
  std::fill(magic.begin(), magic.end(), 0xA5);
  auto with = [&](size_t pad, size_t magic_bytes) {
    std::vector<uint8_t> b(pad, 0x11);
    b.insert(b.end(), magic.begin(), magic.begin() + magic_bytes);
    return b;
  };
  struct Case {
    size_t pad, magic_bytes;
    std::optional<size_t> discard;  // when found
    const char* error;              // when refused
  } cases[] = {
      {0, 32, 32, nullptr},
      {8194, 32, 8194 + 32, nullptr},
      {8195, 32, {}, "peer sent too much pre-magic-padding"},
      {8194, 31, {}, nullptr},  // 8225 unread bytes: keep reading
      {8195, 31, {}, "failed to find peer magic value"},
      {9000, 0, {}, "failed to find peer magic value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pad " << c.pad << " magic bytes " << c.magic_bytes);
    auto r = FindMagic(with(c.pad, c.magic_bytes), magic);
    if (c.error) {
      ASSERT_TRUE(r.Failed());
      EXPECT_EQ(r.Err().Message(), c.error);
    } else if (c.discard) {
      ASSERT_TRUE(r.IsDone());
      EXPECT_EQ(r.Consumed(), *c.discard);
      EXPECT_EQ(r.Value(), c.pad);
    } else {
      EXPECT_TRUE(r.NeedsMore());
    }
  }
}

TEST(NimbusKdf, DistinctKeysPerDirection) {
  auto secret = RandomBytes(192);
  Keys k = Kdf(secret);
  EXPECT_NE(k.init_secret, k.resp_secret);
  EXPECT_NE(k.init_magic, k.resp_magic);
  EXPECT_EQ(Kdf(secret).init_magic, k.init_magic);
}

struct Pair {
  net::ConnPtr client, server;
};

// The client factory dials a stream whose other end goes through the server
// factory: both ends are real nimbus connections.
asio::awaitable<Pair> NimbusPair() {
  auto ex = co_await asio::this_coro::executor;
  auto t = NewTransport();
  auto cf = *t->ClientFactory("");
  auto sf = *t->ServerFactory("", std::nullopt);
  auto [c, s] = vp::testing::MemPipe(ex);
  net::ConnPtr dialled = c;
  net::DialFunc given = [dialled](std::string,
                                  std::string) -> asio::awaitable<Result<net::ConnPtr>> {
    co_return dialled;
  };
  auto [cr, sr] = co_await (cf->Dial("tcp", c->RemoteAddr(), given, nullptr) && sf->WrapConn(s));
  EXPECT_TRUE(cr.has_value());
  EXPECT_TRUE(sr.has_value());
  co_return Pair{cr.value_or(nullptr), sr.value_or(nullptr)};
}

asio::awaitable<void> Send(net::ConnPtr c, std::vector<uint8_t> data) {
  for (size_t off = 0; off < data.size();) {
    size_t n = std::min<size_t>(data.size() - off, 1 + off % 20000);
    auto w = co_await c->Write(std::span(data).subspan(off, n));
    EXPECT_TRUE(w.has_value());
    if (!w) co_return;
    off += n;
  }
}

asio::awaitable<std::vector<uint8_t>> Receive(net::ConnPtr c, size_t want) {
  std::vector<uint8_t> got(want);
  auto r = co_await net::ReadFull(*c, got);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  co_return got;
}

// Until the first write has sent the magic and the peer's has been found,
// TryWrite and TryRead leave it to Write and Read (what they do after is
// the transports' common contract).
TEST(Nimbus, TryWriteAndTryReadWaitForTheMagic) {
  RunCo([]() -> asio::awaitable<void> {
    auto p = co_await NimbusPair();
    CO_ASSERT(p.client && p.server);
    auto hello = RandomBytes(100);
    EXPECT_FALSE(p.client->TryWrite(hello).has_value()) << "the magic goes first";
    uint8_t b[16];
    EXPECT_FALSE(p.server->TryRead(b).has_value()) << "the peer's magic is still to be found";
    auto got_hello = co_await (Send(p.client, hello) && Receive(p.server, hello.size()));
    EXPECT_TRUE(got_hello == hello);
  }());
}

// A peer of the test's own that speaks the client side on a raw socket, so
// that it can place its padding and magic wherever a test wants them.
struct RawPeer {
  net::ConnPtr conn;
  Keys keys;
  std::optional<crypto::AesCtr> tx;

  static asio::awaitable<RawPeer> Handshake(net::ConnPtr conn, bool honest = true) {
    RawPeer p{conn, {}, {}};
    auto key = *uniformdh::GenerateKey(common::csrand::Reader());
    auto pub = *key.Bytes();
    std::vector<uint8_t> hello(pub.begin(), pub.end());
    if (!honest) hello = RandomBytes(192);
    EXPECT_TRUE((co_await conn->Write(hello)).has_value());
    uniformdh::Bytes192 peer_bytes;
    EXPECT_TRUE((co_await net::ReadFull(*conn, peer_bytes)).has_value());
    uniformdh::PublicKey peer;
    EXPECT_TRUE(peer.SetBytes(peer_bytes).has_value());
    p.keys = Kdf(*uniformdh::Handshake(key, peer));
    p.tx.emplace(std::span(p.keys.init_secret).first<16>(),
                 std::span(p.keys.init_secret).subspan<16, 16>());
    co_return p;
  }

  // Padding of `pad` bytes, the magic, then `data` encrypted.
  std::vector<uint8_t> Lead(size_t pad, std::span<const uint8_t> data) {
    auto b = RandomBytes(pad);
    b.insert(b.end(), keys.init_magic.begin(), keys.init_magic.end());
    size_t off = b.size();
    b.resize(off + data.size());
    tx->XorKeyStream(data, std::span(b).subspan(off));
    return b;
  }
};

// Runs the server side over one end of a stream and the raw peer over the other.
template <typename F>
void WithRawPeer(F body, bool honest = true) {
  RunCo([](F body, bool honest) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = vp::testing::MemPipe(ex);
    auto sf = *NewTransport()->ServerFactory("", std::nullopt);
    auto [server, peer] = co_await (sf->WrapConn(p.server) && RawPeer::Handshake(p.client, honest));
    CO_ASSERT(server.has_value());
    co_await body(*server, peer);
  }(std::move(body), honest));
}

TEST(Nimbus, MaximalPaddingInOneReadAndDataAfterMagic) {
  WithRawPeer([](net::ConnPtr server, RawPeer& peer) -> asio::awaitable<void> {
    std::vector<uint8_t> data = {'h', 'e', 'l', 'l', 'o'};
    auto bytes = peer.Lead(8194, data);  // 8194 + 32 + 5: one write
    CO_ASSERT((co_await peer.conn->Write(bytes)).has_value());
    // The data that came with the magic is served one byte at a time without
    // anything new being read: the peer sends nothing more. The connection is
    // ready for each of them, which a wait on the stream alone would miss.
    CO_ASSERT(server->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5)).has_value());
    for (uint8_t want : data) {
      uint8_t b[1];
      CO_ASSERT((co_await server->WaitReadable()).has_value());
      auto r = co_await server->Read(b);
      CO_ASSERT(r.has_value() && *r == 1);
      EXPECT_EQ(b[0], want);
    }
  });
}

TEST(Nimbus, MagicSplitAcrossReads) {
  WithRawPeer([](net::ConnPtr server, RawPeer& peer) -> asio::awaitable<void> {
    std::vector<uint8_t> data(100, 7);
    auto bytes = peer.Lead(1000, data);
    auto ex = co_await asio::this_coro::executor;
    CO_ASSERT((co_await peer.conn->Write(std::span(bytes).first(1016))).has_value());
    asio::steady_timer t(ex, 50ms);
    co_await t.async_wait(asio::use_awaitable);
    CO_ASSERT((co_await peer.conn->Write(std::span(bytes).subspan(1016))).has_value());
    auto got = co_await Receive(server, data.size());
    EXPECT_EQ(got, data);
  });
}

TEST(Nimbus, TooMuchPaddingRefusedBothWays) {
  // Whole magic present but too far: refused by position. It can only arrive
  // whole if the first read took less than the search limit.
  WithRawPeer([](net::ConnPtr server, RawPeer& peer) -> asio::awaitable<void> {
    auto bytes = peer.Lead(8195, {});
    auto trickle = [](net::ConnPtr c, std::vector<uint8_t> bytes) -> asio::awaitable<void> {
      EXPECT_TRUE((co_await c->Write(std::span(bytes).first(5000))).has_value());
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer t(ex, 50ms);
      co_await t.async_wait(asio::use_awaitable);
      EXPECT_TRUE((co_await c->Write(std::span(bytes).subspan(5000))).has_value());
    };
    auto read = [](net::ConnPtr c) -> asio::awaitable<Result<size_t>> {
      uint8_t b[8];
      co_return co_await c->Read(b);
    };
    auto r = co_await (read(server) && trickle(peer.conn, bytes));
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().Message(), "peer sent too much pre-magic-padding");
  });
  // Magic not complete when 8226 bytes have piled up: refused by volume.
  WithRawPeer([](net::ConnPtr server, RawPeer& peer) -> asio::awaitable<void> {
    auto bytes = peer.Lead(8195, {});
    CO_ASSERT((co_await peer.conn->Write(std::span(bytes).first(8226))).has_value());
    uint8_t b[8];
    auto r = co_await server->Read(b);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().Message(), "failed to find peer magic value");
  });
}

TEST(Nimbus, WrongKeyNeverMatchesAndIsCutOffAtTheLimit) {
  WithRawPeer(
      [](net::ConnPtr server, RawPeer& peer) -> asio::awaitable<void> {
        // The peer lied about its key, so its magic is not the one expected.
        auto bytes = peer.Lead(100, std::vector<uint8_t>(9000, 1));
        CO_ASSERT((co_await peer.conn->Write(bytes)).has_value());
        uint8_t b[8];
        auto r = co_await server->Read(b);
        CO_ASSERT(!r.has_value());
        EXPECT_EQ(r.error().Message(), "failed to find peer magic value");
        // The connection was closed by the failed search: past the server's
        // own padding, the peer reads the end of the stream.
        uint8_t sink[4096];
        Result<size_t> again = 0;
        for (int i = 0; i < 100 && again; i++) again = co_await peer.conn->Read(sink);
        EXPECT_FALSE(again.has_value());
      },
      false);
}

TEST(Nimbus, SilentPeerLeavesFirstReadWaitingWithoutAffectingOthers) {
  WithRawPeer([](net::ConnPtr server, RawPeer&) -> asio::awaitable<void> {
    auto done = std::make_shared<bool>(false);
    auto waiting = [](net::ConnPtr c, std::shared_ptr<bool> done) -> asio::awaitable<void> {
      uint8_t b[8];
      co_await c->Read(b);
      *done = true;
    };
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, waiting(server, done), asio::detached);
    auto other = []() -> asio::awaitable<bool> {
      auto p = co_await NimbusPair();
      std::vector<uint8_t> msg = {1, 2, 3};
      co_await Send(p.client, msg);
      auto got = co_await Receive(p.server, 3);
      EXPECT_EQ(got, msg);
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer t(ex, 200ms);
      co_await t.async_wait(asio::use_awaitable);
      co_return false;
    };
    co_await other();
    EXPECT_FALSE(*done) << "the first Read returned although the peer sent nothing";
    server->Close();
    asio::steady_timer t(ex, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_TRUE(*done) << "Close did not end the pending Read";
  });
}

TEST(Nimbus, FirstZeroLengthWriteSendsPaddingAndMagic) {
  RunCo([]() -> asio::awaitable<void> {
    auto p = co_await NimbusPair();
    CO_ASSERT(p.client && p.server);
    auto w = co_await p.client->Write({});
    CO_ASSERT(w.has_value());
    std::vector<uint8_t> msg = {9, 8};
    co_await Send(p.client, msg);
    EXPECT_EQ(co_await Receive(p.server, 2), msg);
  }());
}

}  // namespace
}  // namespace vp::transports::nimbus
