#include "transports/brume/brume.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "common/csrand/csrand.h"
#include "crypto/aes_ctr.h"
#include "net/conn.h"
#include "support/bytes.h"
#include "support/memconn.h"
#include "support/run.h"

namespace vp::transports::brume {
namespace {

using vp::testing::RunCo;
using Bytes = std::vector<uint8_t>;
using namespace asio::experimental::awaitable_operators;
using vp::testing::AsBytes;

// A DialFunc that hands out an already connected stream.
net::DialFunc Given(net::ConnPtr c) {
  // Network and address are ignored, hence the "ignored:1" in the tests. A second call would hand
  // out the same connection, so each Dial gets a DialFunc of its own.
  return [c](std::string, std::string) -> asio::awaitable<Result<net::ConnPtr>> { co_return c; };
}

crypto::AesCtr Cipher(std::string_view s, std::span<const uint8_t> x) {
  KeyIv k = Mac(s, x);
  return crypto::AesCtr(k.key, k.iv);
}

// Plays the responder by hand: reads the client's whole handshake first,
// then answers with the given magic and padding length, then speaks the
// data streams derived from both seeds as the protocol defines them.
struct Responder {
  uint32_t magic = kMagicValue;
  // The padding really sent and the length written in the header are separate, so that a case can
  // announce 8193 bytes and send none.
  uint32_t pad_len = 0;
  uint32_t announced_pad_len = 0;
};
asio::awaitable<Result<void>> Respond(net::ConnPtr c, Responder r) {
  std::array<uint8_t, kSeedLen> client_seed;
  if (auto x = co_await net::ReadFull(*c, client_seed); !x) co_return x;
  // The seed arrives in the clear and keys the cipher that hides the header and padding behind it.
  auto pad = Cipher(kInitiatorPadString, client_seed);
  std::array<uint8_t, kHsLen> hdr;
  if (auto x = co_await net::ReadFull(*c, hdr); !x) co_return x;
  pad.XorKeyStream(hdr);
  EXPECT_EQ(Bytes(hdr.begin(), hdr.begin() + 4), (Bytes{0x2b, 0xf5, 0xca, 0x7e}));
  // The length is big-endian: the bytes 00 00 20 00 give 8192.
  uint32_t client_pad = uint32_t(hdr[4]) << 24 | hdr[5] << 16 | hdr[6] << 8 | hdr[7];
  EXPECT_LE(client_pad, kMaxPadding);
  // The padding is dropped without decrypting it. That is harmless, since the data streams use
  // ciphers of their own and the pad cipher is not used again.
  Bytes discard(client_pad);
  if (auto x = co_await net::ReadFull(*c, discard); !x) co_return x;

  std::array<uint8_t, kSeedLen> seed;
  (void)common::csrand::Bytes(seed);
  Bytes msg(seed.begin(), seed.end());
  Bytes blob(kHsLen + r.pad_len);
  // Most significant byte first: 0x0badf00d becomes 0b ad f0 0d.
  for (int i = 0; i < 4; i++) blob[i] = uint8_t(r.magic >> (24 - 8 * i));
  for (int i = 0; i < 4; i++) blob[4 + i] = uint8_t(r.announced_pad_len >> (24 - 8 * i));
  Cipher(kResponderPadString, seed).XorKeyStream(blob);
  msg.insert(msg.end(), blob.begin(), blob.end());
  if (auto w = co_await c->Write(msg); !w) co_return Fail(w.error());

  // The client's seed comes first for both directions; the other order would give different keys.
  Bytes comb(client_seed.begin(), client_seed.end());
  comb.insert(comb.end(), seed.begin(), seed.end());
  // The direction lies in the string alone: the responder encrypts with its own and decrypts with
  // the initiator's.
  auto tx = Cipher(kResponderDataString, comb);
  auto rx = Cipher(kInitiatorDataString, comb);
  Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  tx.XorKeyStream(hello);
  if (auto w = co_await c->Write(hello); !w) co_return Fail(w.error());
  std::array<uint8_t, 5> world;
  if (auto x = co_await net::ReadFull(*c, world); !x) co_return x;
  rx.XorKeyStream(world);
  EXPECT_EQ(Bytes(world.begin(), world.end()), (Bytes{'w', 'o', 'r', 'l', 'd'}));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ClientTalks(base::ClientFactoryPtr f, net::ConnPtr c) {
  auto conn = co_await f->Dial("tcp", "ignored:1", Given(c), nullptr);
  // Dial's error is passed on unchanged, because the test compares its exact message.
  if (!conn) co_return Fail(conn.error());
  std::array<uint8_t, 5> hello;
  if (auto x = co_await net::ReadFull(**conn, hello); !x) co_return x;
  EXPECT_EQ(Bytes(hello.begin(), hello.end()), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  const uint8_t world[] = {'w', 'o', 'r', 'l', 'd'};
  if (auto w = co_await (*conn)->Write(world); !w) co_return Fail(w.error());
  co_return Result<void>{};
}

TEST(Brume, HandshakeAgainstAResponderThatWaitsFirst) {
  struct Case {
    Responder r;
    std::string err;  // of the client; empty for success
  };
  // 8192 and 8193 lie on either side of the padding limit. The last two cases show that the magic
  // is printed in hex without leading zeros: 0x0badf00d as "badf00d".
  const Case cases[] = {
      {{kMagicValue, 0, 0}, ""},
      {{kMagicValue, 8192, 8192}, ""},
      {{kMagicValue, 0, 8193}, "padlen too long: 8193"},
      {{0x0badf00d, 0, 0}, "invalid magic value: badf00d"},
      {{0x00000001, 0, 0}, "invalid magic value: 1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.err);
    RunCo([](Case k) -> asio::awaitable<void> {
      auto f = *NewTransport()->ClientFactory("");
      auto ex = co_await asio::this_coro::executor;
      auto [c, s] = vp::testing::MemPipe(ex);
      // && waits for both sides, even after the client has refused the handshake. Respond then
      // ends because its write or read fails on the closed connection; otherwise it would wait for
      // "world" until RunCo's limit.
      auto [client, server] = co_await (ClientTalks(f, c) && Respond(s, k.r));
      if (k.err.empty()) {
        EXPECT_TRUE(client.has_value()) << client.error().Message();
        EXPECT_TRUE(server.has_value()) << server.error().Message();
      } else {
        CO_ASSERT(!client.has_value());
        EXPECT_EQ(client.error().Message(), k.err);
        // A failed Dial closes its connection.
        uint8_t b;
        EXPECT_FALSE((co_await s->Read(std::span(&b, 1))).has_value());
      }
      s->Close();
    }(k));
  }
}

TEST(Brume, RandomBytesFromAPeerFailTheServerSide) {
  RunCo([]() -> asio::awaitable<void> {
    auto sf = *NewTransport()->ServerFactory("", std::nullopt);
    auto ex = co_await asio::this_coro::executor;
    auto [c, s] = vp::testing::MemPipe(ex);
    Bytes junk(4096);
    (void)common::csrand::Bytes(junk);  // carries the magic with probability 2^-32
    // The write completes before WrapConn starts, so the pipe has to hold all 4096 bytes. The
    // client end stays open, so the failure comes from the content and not from an end of stream.
    EXPECT_TRUE(co_await c->Write(junk));
    auto r = co_await sf->WrapConn(s);
    CO_ASSERT(!r.has_value());
    EXPECT_TRUE(r.error().Message().starts_with("invalid magic value: ") ||
                r.error().Message().starts_with("padlen too long: "))
        << r.error().Message();
  }());
}

TEST(Brume, SharedSecretIsRefused) {
  auto t = NewTransport();
  EXPECT_EQ(t->Name(), "brume");
  auto cf = *t->ClientFactory("/nonexistent");
  vp::Args ok;
  ok.Add("other", "1");
  EXPECT_TRUE(cf->ParseArgs(ok).has_value());
  EXPECT_TRUE(cf->ParseArgs(vp::Args{}).has_value());
  vp::Args bad;
  bad.Add("shared-secret", "s3cret");
  auto r = cf->ParseArgs(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unsupported argument 'shared-secret'");
  EXPECT_FALSE((*t->ServerFactory("", std::nullopt))->Args().has_value()) << "nothing to announce";
  auto sf = t->ServerFactory("", bad);
  ASSERT_FALSE(sf.has_value());
  EXPECT_EQ(sf.error().Message(), "unsupported argument 'shared-secret'");
  EXPECT_TRUE(t->ServerFactory("", ok).has_value());
}

TEST(Brume, KeyMaterialIsShaOfStringSeedString) {
  // With an empty string s || x || s is x alone: SHA-256("abc") is the
  // example of FIPS 180-2, appendix B.1.
  KeyIv k = Mac("", AsBytes("abc"));
  const Bytes want = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                      0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                      0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(Bytes(k.key.begin(), k.key.end()), Bytes(want.begin(), want.begin() + 16));
  EXPECT_EQ(Bytes(k.iv.begin(), k.iv.end()), Bytes(want.begin() + 16, want.end()));
  // The string goes on both sides of the seed.
  KeyIv a = Mac("ab", AsBytes("c"));
  KeyIv b = Mac("", AsBytes("abcab"));
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.iv, b.iv);
}

}  // namespace
}  // namespace vp::transports::brume
