// Known answers for motley's handshakes, key schedule and packets, computed
// here from fixed inputs with OpenSSL called directly (HMAC, AES-256 block
// encryption, SHA-256, big-number exponentiation) and the wire formulas,
// without the project's own crypto wrappers or the tests' peer codec. A
// misreading shared by the client and the tests' bridge cannot pass these.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <array>
#include <string>
#include <vector>

#include "common/uniformdh/uniformdh.h"
#include "support/bytes.h"
#include "transports/motley/crypto_state.h"
#include "transports/motley/handshake.h"
#include "transports/motley/handshake_ticket.h"
#include "transports/motley/handshake_uniformdh.h"
#include "transports/motley/packet.h"

namespace vp::transports::motley {
namespace {

using Bytes = std::vector<uint8_t>;
using vp::testing::Cat;
using vp::testing::Pattern;

Bytes Hmac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Bytes out(32);
  size_t len = 0;
  EXPECT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                      data.data(), data.size(), out.data(), out.size(), &len),
            nullptr);
  EXPECT_EQ(len, 32u);
  return out;
}

Bytes Mac16(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Bytes m = Hmac(key, data);
  m.resize(16);
  return m;
}

Bytes Sha256(std::span<const uint8_t> data) {
  Bytes out(32);
  unsigned len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr), 1);
  return out;
}

// T(1) | T(2) | ... with T(i) = HMAC(prk, T(i-1) | i), no info.
Bytes HkdfExpandByHand(std::span<const uint8_t> prk, size_t l) {
  Bytes out, t;
  for (uint8_t i = 1; out.size() < l; ++i) {
    Bytes in = t;
    in.push_back(i);
    t = Hmac(prk, in);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(l);
  return out;
}

// The AES-256-CTR key stream from the counter block prefix | 00..01, one
// block at a time with AES-256 in ECB mode.
Bytes Keystream(std::span<const uint8_t> key, std::span<const uint8_t> prefix, size_t n) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out;
  for (uint64_t ctr = 1; out.size() < n; ++ctr) {
    uint8_t block[16];
    std::copy(prefix.begin(), prefix.end(), block);
    for (int i = 0; i < 8; ++i) block[15 - i] = static_cast<uint8_t>(ctr >> (8 * i));
    uint8_t enc[16];
    int len = 0;
    EXPECT_EQ(EVP_EncryptUpdate(ctx, enc, &len, block, 16), 1);
    out.insert(out.end(), enc, enc + 16);
  }
  EVP_CIPHER_CTX_free(ctx);
  out.resize(n);
  return out;
}

Bytes XorBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

// One direction's keys, cut by hand from the key material.
struct Keys {
  Bytes aes, iv, mac;
};
Keys Cut(const Bytes& km, size_t aes, size_t iv, size_t mac) {
  auto at = [&](size_t off, size_t n) {
    return Bytes(km.begin() + static_cast<ptrdiff_t>(off),
                 km.begin() + static_cast<ptrdiff_t>(off + n));
  };
  return {at(aes, 32), at(iv, 8), at(mac, 32)};
}
Keys TxKeys(const Bytes& km) {
  return Cut(km, 0, 32, 80);
}
Keys RxKeys(const Bytes& km) {
  return Cut(km, 40, 72, 112);
}

// Sealed packets of one direction, keeping the key stream position.
struct Sealer {
  Keys k;
  Bytes ks = Keystream(k.aes, k.iv, 8192);
  size_t pos = 0;
  Bytes Packet(uint16_t total_len, uint16_t payload_len, uint8_t type,
               std::span<const uint8_t> body) {
    Bytes plain = {static_cast<uint8_t>(total_len >> 8), static_cast<uint8_t>(total_len),
                   static_cast<uint8_t>(payload_len >> 8), static_cast<uint8_t>(payload_len), type};
    plain.insert(plain.end(), body.begin(), body.end());
    plain.resize(5u + total_len, 0);
    Bytes sealed = XorBytes(plain, std::span(ks).subspan(pos, plain.size()));
    pos += plain.size();
    return Cat({Mac16(k.mac, sealed), sealed});
  }
};

// ---- UniformDH by hand, with OpenSSL's big numbers ----

const char* k_modp_hex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E340"
    "4DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F4"
    "06B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA"
    "8FD24CF5F83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA237327FFFF"
    "FFFFFFFFFFFF";

struct Bn {
  BIGNUM* v = BN_new();
  Bn() = default;
  explicit Bn(std::span<const uint8_t> be) { BN_bin2bn(be.data(), static_cast<int>(be.size()), v); }
  ~Bn() { BN_free(v); }
  Bn(const Bn&) = delete;
  Bytes Bytes192() const {
    Bytes out(192);
    EXPECT_EQ(BN_bn2binpad(v, out.data(), 192), 192);
    return out;
  }
};

// base^exp mod p, as 192 bytes.
Bytes Modexp(std::span<const uint8_t> base, std::span<const uint8_t> exp) {
  Bn p, b(base), e(exp), r;
  BN_hex2bn(&p.v, k_modp_hex);
  BN_CTX* ctx = BN_CTX_new();
  EXPECT_EQ(BN_mod_exp(r.v, b.v, e.v, p.v, ctx), 1);
  BN_CTX_free(ctx);
  return r.Bytes192();
}

// What goes on the wire for private bytes `priv`: X = 2^x mod p with x the
// bytes with bit 0 cleared, or p - X when that bit was set.
Bytes WireKeyByHand(Bytes priv) {
  const bool negate = priv.back() & 1;
  priv.back() &= 0xfe;
  const Bytes two = {2};
  Bytes x = Modexp(two, priv);
  if (!negate) return x;
  Bn p, bx(x), r;
  BN_hex2bn(&p.v, k_modp_hex);
  EXPECT_EQ(BN_sub(r.v, p.v, bx.v), 1);
  return r.Bytes192();
}

common::uniformdh::PrivateKey KeyFrom(const Bytes& priv) {
  auto k = common::uniformdh::GenerateKey([&](std::span<uint8_t> out) -> Result<void> {
    std::copy(priv.begin(), priv.end(), out.begin());
    return {};
  });
  EXPECT_TRUE(k.has_value());
  return std::move(*k);
}

std::string HourText(int offset = 0) {
  return std::to_string(static_cast<int64_t>(::time(nullptr)) / 3600 + offset);
}

// Runs `f` with the hour text it must use, again if the hour turned while
// it ran.
template <class F>
void WithStableHour(F f) {
  for (int i = 0; i < 3; ++i) {
    const std::string before = HourText();
    if (f(before) && before == HourText()) return;
  }
  ADD_FAILURE() << "hour kept changing";
}

TEST(MotleyKnownAnswer, KeyScheduleFromZeroSeed) {
  const Bytes seed(32, 0);
  const Bytes km = HkdfExpandByHand(seed, 144);
  auto got = DeriveKeyMaterial(seed);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Bytes(got->begin(), got->end()), km);

  auto sc = InitCrypto(seed);
  ASSERT_TRUE(sc.has_value());
  struct Dir {
    CryptoState& st;
    Keys k;
  } dirs[] = {{sc->tx, TxKeys(km)}, {sc->rx, RxKeys(km)}};
  for (auto& d : dirs) {
    // Three blocks, in two uneven pieces: the stream runs on across calls.
    Bytes a(20, 0), b(28, 0);
    d.st.s.XorKeyStream(a);
    d.st.s.XorKeyStream(b);
    EXPECT_EQ(Cat({a, b}), Keystream(d.k.aes, d.k.iv, 48));
    d.st.mac.Reset();
    d.st.mac.Update(a);
    const auto full = d.st.mac.Final();
    EXPECT_EQ(Bytes(full.begin(), full.end()), Hmac(d.k.mac, a));
  }
}

TEST(MotleyKnownAnswer, PacketsSentAndReceived) {
  const Bytes seed = Pattern(32, 3, 1);
  const Bytes km = HkdfExpandByHand(seed, 144);
  auto sc = InitCrypto(seed);
  ASSERT_TRUE(sc.has_value());

  // Client to bridge: a data packet with padding, then one with an empty
  // body, whose MAC covers the header alone.
  Sealer tx{TxKeys(km)};
  std::vector<uint8_t> w;
  MakePacket(w, sc->tx, kPacketTypePayload, vp::testing::AsBytes("hello"), 3);
  MakePacket(w, sc->tx, kPacketTypePayload, {}, 0);
  const Bytes want =
      Cat({tx.Packet(8, 5, 0x01, vp::testing::AsBytes("hello")), tx.Packet(0, 0, 0x01, {})});
  EXPECT_EQ(w, want);

  // A burst of 3000 bytes sampled at 170: three data packets, then padding
  // of 700 and 751 bytes, all on the running key stream.
  Bytes data = Pattern(3000, 7, 5);
  MakeBurst(w, sc->tx, data, 170);
  const std::span<const uint8_t> d(data);
  const Bytes burst = Cat({tx.Packet(1427, 1427, 0x01, d.first(1427)),
                           tx.Packet(1427, 1427, 0x01, d.subspan(1427, 1427)),
                           tx.Packet(146, 146, 0x01, d.subspan(2854)), tx.Packet(679, 0, 0x01, {}),
                           tx.Packet(730, 0, 0x01, {})});
  EXPECT_EQ(w, burst);

  // Bridge to client: a new seed with padding, an empty packet and data.
  Sealer rx{RxKeys(km)};
  const Bytes len_seed = Pattern(32, 5, 9);
  Bytes wire = Cat({rx.Packet(34, 32, 0x04, len_seed), rx.Packet(0, 0, 0x01, {}),
                    rx.Packet(9, 5, 0x01, vp::testing::AsBytes("world"))});
  RxState st;
  std::vector<uint8_t> decoded;
  std::vector<std::pair<uint8_t, Bytes>> control;
  auto taken = DecodePackets(st, sc->rx, wire, decoded, [&](uint8_t t, std::span<const uint8_t> p) {
    control.emplace_back(t, Bytes(p.begin(), p.end()));
  });
  ASSERT_TRUE(taken.has_value()) << taken.error().Message();
  EXPECT_EQ(*taken, wire.size());
  EXPECT_EQ(decoded, vp::testing::BytesOf("world"));
  ASSERT_EQ(control.size(), 1u);
  EXPECT_EQ(control[0], std::make_pair(uint8_t{0x04}, len_seed));
}

TEST(MotleyKnownAnswer, TicketMessage) {
  Ticket t;
  const Bytes key = Pattern(32, 1, 0), ticket = Pattern(112, 9, 4);
  std::copy(key.begin(), key.end(), t.key.begin());
  std::copy(ticket.begin(), ticket.end(), t.ticket.begin());
  const Bytes mac_key = TxKeys(HkdfExpandByHand(key, 144)).mac;
  WithStableHour([&](const std::string& hour) {
    auto sc = InitCrypto(t.key);
    EXPECT_TRUE(sc.has_value());
    TicketClientHandshake hs(sc->tx.mac, t, 7);
    auto msg = hs.GenerateHandshake();
    EXPECT_TRUE(msg.has_value());
    if (!msg || msg->size() != 144 + 7) {
      ADD_FAILURE() << "message of " << (msg ? msg->size() : 0) << " bytes";
      return true;
    }
    const Bytes pad(msg->begin() + 112, msg->begin() + 119);
    const Bytes mark = Mac16(mac_key, ticket);
    const Bytes want = Cat(
        {ticket, pad, mark, Mac16(mac_key, Cat({ticket, pad, mark, vp::testing::AsBytes(hour)}))});
    if (*msg != want && hour != HourText()) return false;
    EXPECT_EQ(*msg, want);
    return true;
  });
}

TEST(MotleyKnownAnswer, UniformDhExchange) {
  SharedSecret k_b;
  const Bytes k_b_bytes = Pattern(20, 13, 2);
  std::copy(k_b_bytes.begin(), k_b_bytes.end(), k_b.begin());
  // An odd last byte: the client sends p - X.
  Bytes client_priv = Pattern(192, 31, 7);
  client_priv.back() |= 1;
  Bytes server_priv = Pattern(192, 17, 2);
  server_priv.back() &= 0xfe;  // even: the server sends Y
  const Bytes x = WireKeyByHand(client_priv), y = WireKeyByHand(server_priv);
  const auto client_key = KeyFrom(client_priv);
  const auto sent = *client_key.Bytes();
  ASSERT_EQ(Bytes(sent.begin(), sent.end()), x);

  // The seed both sides reach: SHA-256 of X^y mod p (p - X gives the same,
  // y being even).
  const Bytes seed = Sha256(Modexp(x, server_priv));

  auto reply = [&](const std::string& hour, const Bytes& pad) {
    const Bytes mark = Mac16(k_b, y);
    return Cat({y, pad, mark, Mac16(k_b, Cat({y, pad, mark, vp::testing::AsBytes(hour)}))});
  };

  WithStableHour([&](const std::string& hour) {
    auto hs = DhClientHandshake::New(k_b, client_key);
    EXPECT_TRUE(hs.has_value());
    auto msg = hs->GenerateHandshake();
    EXPECT_TRUE(msg.has_value());
    const size_t pad_len = hs->PadLen();
    if (!msg || msg->size() != 224 + pad_len || pad_len > 1308) {
      ADD_FAILURE() << "message of " << (msg ? msg->size() : 0) << " bytes";
      return true;
    }
    const Bytes pad(msg->begin() + 192, msg->begin() + 192 + static_cast<ptrdiff_t>(pad_len));
    const Bytes mark = Mac16(k_b, x);
    const Bytes want =
        Cat({x, pad, mark, Mac16(k_b, Cat({x, pad, mark, vp::testing::AsBytes(hour)}))});
    if (*msg != want && hour != HourText()) return false;
    EXPECT_EQ(*msg, want);

    // The reply, with packet bytes behind it, under the client's hour.
    const Bytes after = {0xde, 0xad};
    const Bytes r = reply(hour, Pattern(41, 3, 3));
    const Bytes wire = Cat({r, after});
    auto got = hs->ParseServerHandshake(wire);
    EXPECT_TRUE(got.IsDone()) << (got.Failed() ? got.Err().Message() : "needs more");
    if (got.IsDone()) {
      EXPECT_EQ(got.Consumed(), r.size());
      EXPECT_EQ(Bytes(got.Value().begin(), got.Value().end()), seed);
    }
    // The neighbouring hours are refused.
    for (int off : {-1, 1}) {
      auto other = *DhClientHandshake::New(k_b, client_key);
      EXPECT_TRUE(other.GenerateHandshake().has_value());
      auto bad = other.ParseServerHandshake(reply(HourText(off), {}));
      EXPECT_TRUE(bad.Failed()) << off;
      if (bad.Failed()) {
        EXPECT_EQ(bad.Err(), kErrInvalidHandshake);
      }
    }
    return true;
  });
}

}  // namespace
}  // namespace vp::transports::motley
