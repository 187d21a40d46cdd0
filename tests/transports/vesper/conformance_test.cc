// vesper's bytes on the wire, recomputed here from the primitives alone
// (X25519, HMAC-SHA256, HKDF-SHA256, XSalsa20-Poly1305, SipHash-2-4), so
// that a peer written from the same formulas interoperates byte for byte.
// Each test plays one side by hand against the real other side over
// loopback, or compares the code's text forms with hand-made ones.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "core/format.h"
#include "crypto/hkdf.h"
#include "crypto/hmac.h"
#include "crypto/secretbox.h"
#include "crypto/siphash.h"
#include "crypto/x25519.h"
#include "net/address.h"
#include "net/dialer.h"
#include "net/listener.h"
#include "support/bytes.h"
#include "support/run.h"
#include "transports/vesper/vesper_test_util.h"

namespace vp::transports::vesper {
namespace {

using namespace testutil;
using vp::testing::RunCo;
using vp::testing::ScratchDir;
using Bytes = std::vector<uint8_t>;
using vp::testing::AsBytes;
using vp::testing::Cat;
using vp::testing::Unhex;

// 2023-11-14 22:13:20 UTC; hour count 472222.
constexpr int64_t kNow = 1700000000;
const std::string kHour = "472222";

const std::string kNodeIdHex = "000102030405060708090a0b0c0d0e0f10111213";
const std::string kPrivHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
const std::string kSeedHex = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7";

Bytes Hmac16(std::span<const uint8_t> key, std::span<const uint8_t> msg) {
  auto full = crypto::HmacSha256Sum(key, msg);
  return Bytes(full.begin(), full.begin() + 16);
}

std::array<uint8_t, 32> X25519(std::span<const uint8_t> scalar, std::span<const uint8_t> point) {
  std::array<uint8_t, 32> out;
  EXPECT_TRUE(crypto::ScalarMult(out, std::span<const uint8_t, 32>(scalar.data(), 32),
                                 std::span<const uint8_t, 32>(point.data(), 32)));
  return out;
}

// The exchange: secret_input = s1 | s2 | B | B | X | Y | PROTOID | ID, then
// KEY_SEED, verify and AUTH, and the 144 bytes of frame keys.
struct NtorOut {
  Bytes key_seed, auth, okm;
};
NtorOut NtorByHand(std::span<const uint8_t> s1, std::span<const uint8_t> s2,
                   std::span<const uint8_t> b, std::span<const uint8_t> x,
                   std::span<const uint8_t> y, std::span<const uint8_t> id) {
  const std::string proto = "ntor-curve25519-sha256-1";
  Bytes suffix = Cat({b, b, x, y, AsBytes(proto), id});
  Bytes secret_input = Cat({s1, s2, suffix});
  auto seed = crypto::HmacSha256Sum(AsBytes(proto + ":key_extract"), secret_input);
  auto verify = crypto::HmacSha256Sum(AsBytes(proto + ":key_verify"), secret_input);
  std::string server = "Server";
  auto auth =
      crypto::HmacSha256Sum(AsBytes(proto + ":mac"), Cat({verify, suffix, AsBytes(server)}));
  NtorOut out{Bytes(seed.begin(), seed.end()), Bytes(auth.begin(), auth.end()), Bytes(144)};
  EXPECT_TRUE(crypto::HkdfSha256(out.okm, seed, AsBytes(proto + ":key_extract"),
                                 AsBytes(proto + ":key_expand"))
                  .has_value());
  return out;
}

// One direction of frames from its 72 bytes: box key | nonce prefix | mask
// seed (SipHash key | first feedback block). The n-th mask is the first two
// bytes, big-endian, of SipHash-2-4 over all feedback blocks so far.
struct HandCodec {
  std::array<uint8_t, 32> key;
  std::array<uint8_t, 16> prefix;
  uint64_t counter = 1;
  std::array<uint8_t, 16> sip_key;
  Bytes history;

  explicit HandCodec(std::span<const uint8_t> km) {
    std::memcpy(key.data(), km.data(), 32);
    std::memcpy(prefix.data(), km.data() + 32, 16);
    std::memcpy(sip_key.data(), km.data() + 48, 16);
    history.assign(km.begin() + 64, km.begin() + 72);
  }
  uint16_t NextMask() {
    uint64_t v = crypto::SipHash24Sum(sip_key, history);
    uint8_t block[8];
    for (int i = 0; i < 8; ++i) block[i] = static_cast<uint8_t>(v >> (8 * i));
    history.insert(history.end(), block, block + 8);
    return static_cast<uint16_t>((block[0] << 8) | block[1]);
  }
  std::array<uint8_t, 24> NextNonce() {
    std::array<uint8_t, 24> n;
    std::memcpy(n.data(), prefix.data(), 16);
    for (int i = 0; i < 8; ++i) n[16 + i] = static_cast<uint8_t>(counter >> (8 * (7 - i)));
    ++counter;
    return n;
  }
  Bytes Encode(std::span<const uint8_t> payload) {
    Bytes frame(18 + payload.size());
    auto nonce = NextNonce();
    crypto::SecretboxSeal(std::span(frame).subspan(2), payload, nonce, key);
    uint16_t len = static_cast<uint16_t>(16 + payload.size()) ^ NextMask();
    frame[0] = static_cast<uint8_t>(len >> 8);
    frame[1] = static_cast<uint8_t>(len);
    return frame;
  }
  // Takes one frame off the front of `in`; nullopt when incomplete or bad.
  std::optional<Bytes> Decode(Bytes& in) {
    if (in.size() < 2) return std::nullopt;
    // Peek without advancing: recompute the mask from a copy.
    HandCodec probe = *this;
    uint16_t len = static_cast<uint16_t>((in[0] << 8) | in[1]) ^ probe.NextMask();
    if (len < 16 || len > 1446) {
      ADD_FAILURE() << "decoded frame length " << len;
      return std::nullopt;
    }
    if (in.size() < 2u + len) return std::nullopt;
    NextMask();
    auto nonce = NextNonce();
    Bytes out(len - 16u);
    bool ok = crypto::SecretboxOpen(out, std::span(in).subspan(2, len), nonce, key);
    in.erase(in.begin(), in.begin() + 2 + len);
    if (!ok) {
      ADD_FAILURE() << "frame does not open";
      return std::nullopt;
    }
    return out;
  }
};

Bytes Packet(uint8_t type, std::span<const uint8_t> data, size_t pad) {
  Bytes p = {type, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
  p.insert(p.end(), data.begin(), data.end());
  p.resize(p.size() + pad, 0);
  return p;
}

vp::Args IdentityOptions(int iat_mode) {
  vp::Args a;
  a.Add("node-id", kNodeIdHex);
  a.Add("private-key", kPrivHex);
  a.Add("drbg-seed", kSeedHex);
  a.Add("iat-mode", std::to_string(iat_mode));
  return a;
}

Bytes MacKey() {
  auto pub = crypto::ScalarBaseMult(std::span<const uint8_t, 32>(Unhex(kPrivHex).data(), 32));
  return Cat({pub, Unhex(kNodeIdHex)});
}

// Reads from `c` into `buf` until `done(buf)` or the deadline.
asio::awaitable<bool> ReadUntil(net::Conn& c, Bytes& buf, std::function<bool(const Bytes&)> done) {
  if (!c.SetReadDeadline(net::Clock::now() + 5s)) co_return false;
  uint8_t chunk[16384];
  for (int i = 0; i < 1000 && !done(buf); ++i) {
    auto n = co_await c.Read(chunk);
    if (!n) co_return false;
    buf.insert(buf.end(), chunk, chunk + *n);
  }
  co_return done(buf);
}

// The bridge's side as the code runs it, against a client made by hand: the
// answer's layout, mark, MAC, AUTH, the seed frame with its mask, and a data
// frame each way, in every IAT mode (the timed modes cut the echo into
// several writes, which need not end on frame boundaries).
TEST(VesperConformance, BridgeAnswersAHandMadeClient) {
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    ScratchDir dir;
    RunCo([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      ServerFactoryOptions opts;
      opts.clock = [] { return kNow; };
      auto f = ServerFactory::New(NewTransport(), dir.Path(), IdentityOptions(mode), opts);
      CO_ASSERT(f.has_value());
      auto l = net::Listener::Listen(ex, *net::ParseEndpoint("127.0.0.1:0"));
      CO_ASSERT(l.has_value());
      std::shared_ptr<net::Listener> listener(std::move(*l));
      auto writes = std::make_shared<std::vector<size_t>>();
      asio::co_spawn(
          ex,
          [](std::shared_ptr<ServerFactory> f, std::shared_ptr<net::Listener> l,
             std::shared_ptr<std::vector<size_t>> writes) -> asio::awaitable<void> {
            auto c = co_await l->Accept(co_await asio::this_coro::executor);
            if (!c) co_return;
            auto v = co_await f->WrapConn(std::make_shared<RecordingConn>(*c, writes));
            if (!v) {
              ADD_FAILURE() << "bridge handshake: " << v.error().Message();
              co_return;
            }
            uint8_t buf[2048];
            auto n = co_await (*v)->Read(buf);
            if (n) (void)co_await (*v)->Write(std::span(buf, *n));
            while (co_await (*v)->Read(buf)) {
            }
            (*v)->Close();
          }(*f, listener, writes),
          asio::detached);

      auto kp = ntor::NewKeypair(ntor::KeyEncoding::kElligator);
      CO_ASSERT(kp.has_value());
      const auto& x_rep = kp->Representative()->bytes;
      Bytes key = MacKey();
      Bytes pad(200);
      for (size_t i = 0; i < pad.size(); ++i) pad[i] = static_cast<uint8_t>(i * 7);
      Bytes msg = Cat({x_rep, pad, Hmac16(key, x_rep)});
      Bytes mac = Hmac16(key, Cat({msg, AsBytes(kHour)}));
      msg.insert(msg.end(), mac.begin(), mac.end());

      auto c = co_await net::DialTcp("tcp", listener->Addr());
      CO_ASSERT(c.has_value());
      CO_ASSERT((co_await (*c)->Write(msg)).has_value());

      // Y' | AUTH | P_S | M_S | MAC_S, then a 45-byte seed frame.
      Bytes resp;
      Bytes mark;
      size_t pos = 0;
      auto found = [&](const Bytes& b) {
        if (b.size() < 96) return false;
        if (mark.empty()) mark = Hmac16(key, std::span(b).first(32));
        auto it = std::search(b.begin() + 64, b.end(), mark.begin(), mark.end());
        if (it == b.end()) return false;
        pos = static_cast<size_t>(it - b.begin());
        return b.size() >= pos + 32 + 45;
      };
      CO_ASSERT(co_await ReadUntil(**c, resp, found));
      EXPECT_LE(pos - 64, 8051u);
      EXPECT_EQ(resp.size(), pos + 32 + 45) << "nothing but the seed frame follows the answer";
      EXPECT_EQ(Bytes(resp.begin() + pos + 16, resp.begin() + pos + 32),
                Hmac16(key, Cat({std::span(resp).first(pos + 16), AsBytes(kHour)})));
      // The answer and its seed frame leave in one write.
      CO_ASSERT(!writes->empty());
      EXPECT_EQ((*writes)[0], pos + 32 + 45);

      ntor::Representative y_rep;
      std::memcpy(y_rep.bytes.data(), resp.data(), 32);
      auto y = y_rep.ToPublic().bytes;
      auto b = std::span(key).first(32);
      auto s1 = X25519(kp->Private().Bytes(), y);
      auto s2 = X25519(kp->Private().Bytes(), b);
      auto nt = NtorByHand(s1, s2, b, kp->Public().bytes, y, Unhex(kNodeIdHex));
      EXPECT_EQ(Bytes(resp.begin() + 32, resp.begin() + 64), nt.auth);

      HandCodec to_client(std::span(nt.okm).subspan(72, 72));
      HandCodec to_bridge(std::span(nt.okm).first(72));
      Bytes rest(resp.begin() + pos + 32, resp.end());
      auto seed_pkt = to_client.Decode(rest);
      CO_ASSERT(seed_pkt.has_value());
      EXPECT_EQ(*seed_pkt, Packet(1, Unhex(kSeedHex), 0));

      std::string hello = "hello";
      Bytes frame = to_bridge.Encode(Packet(0, AsBytes(hello), 10));
      CO_ASSERT((co_await (*c)->Write(frame)).has_value());
      // The echo: first the data frame, then whatever padding the table chose.
      Bytes echo;
      std::optional<Bytes> data;
      CO_ASSERT(co_await ReadUntil(**c, echo, [&](const Bytes&) {
        if (!data) data = to_client.Decode(echo);
        return data.has_value();
      }));
      EXPECT_EQ(*data, Packet(0, AsBytes(hello), 0));
      if (mode == 0) {
        // One write carries the data frame and the padding frames after it;
        // each of those opens to an empty type-0 packet of zeros, and the
        // burst ends where a length of the bridge's table says (or 21
        // further on, when a single frame could not make up the gap).
        CO_ASSERT(writes->size() >= 2);
        size_t burst = (*writes)[1];
        size_t data_frame = 18 + 3 + hello.size();
        CO_ASSERT(co_await ReadUntil(
            **c, echo, [&](const Bytes& b) { return b.size() >= burst - data_frame; }));
        EXPECT_EQ(echo.size(), burst - data_frame);
        for (int i = 0; i < 2 && !echo.empty(); ++i) {
          auto pad = to_client.Decode(echo);
          CO_ASSERT(pad.has_value());
          EXPECT_EQ(*pad, Packet(0, {}, pad->size() - 3));
        }
        EXPECT_TRUE(echo.empty());
        auto values = TableValues(*common::drbg::SeedFromHex(kSeedHex), 1448);
        int64_t end = static_cast<int64_t>(burst % 1448);
        bool fits = std::any_of(values.begin(), values.end(), [&](int64_t v) {
          return v % 1448 == end || (v + 21) % 1448 == end;
        });
        EXPECT_TRUE(fits) << "burst of " << burst;
      }
      (*c)->Close();
      listener->Close();
    }());
  }
}

// The client's side as the code runs it, against a bridge made by hand, in
// every IAT mode.
TEST(VesperConformance, ClientAcceptsAHandMadeBridge) {
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    RunCo([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto l = net::Listener::Listen(ex, *net::ParseEndpoint("127.0.0.1:0"));
      CO_ASSERT(l.has_value());
      std::shared_ptr<net::Listener> listener(std::move(*l));

      auto id_pub =
          crypto::ScalarBaseMult(std::span<const uint8_t, 32>(Unhex(kPrivHex).data(), 32));
      vp::Args args;
      args.Add("node-id", kNodeIdHex);
      args.Add("public-key", HexEncode(id_pub));
      args.Add("iat-mode", std::to_string(mode));
      ClientFactory cf(NewTransport(), [] { return kNow; });
      auto parsed = cf.ParseArgs(args);
      CO_ASSERT(parsed.has_value());
      auto ca = std::dynamic_pointer_cast<const ClientArgs>(*parsed);
      CO_ASSERT(ca != nullptr);
      const Bytes bridge_seed = Unhex("0f0e0d0c0b0a09080706050403020100ffeeddccbbaa9988");

      // The hand-made bridge: check the client's message, answer it with the
      // seed frame and one data frame in one write, then decode what comes.
      auto result = std::make_shared<std::optional<Bytes>>();
      asio::co_spawn(
          ex,
          [](std::shared_ptr<net::Listener> l, ntor::Keypair client_key, Bytes bridge_seed,
             std::shared_ptr<std::optional<Bytes>> result) -> asio::awaitable<void> {
            auto c = co_await l->Accept(co_await asio::this_coro::executor);
            if (!c) co_return;
            Bytes key = MacKey();
            Bytes in;
            auto complete = [&](const Bytes& b) {
              if (b.size() < 141) return false;
              auto mark_at = b.end() - 32;
              return Bytes(mark_at, mark_at + 16) == Hmac16(key, std::span(b).first(32));
            };
            if (!co_await ReadUntil(**c, in, complete)) {
              ADD_FAILURE() << "no client message";
              co_return;
            }
            EXPECT_LE(in.size(), 8192u);
            EXPECT_TRUE(std::equal(in.begin(), in.begin() + 32,
                                   client_key.Representative()->bytes.begin()));
            EXPECT_EQ(Bytes(in.end() - 16, in.end()),
                      Hmac16(key, Cat({std::span(in).first(in.size() - 16), AsBytes(kHour)})));

            ntor::Representative x_rep;
            std::memcpy(x_rep.bytes.data(), in.data(), 32);
            auto x = x_rep.ToPublic().bytes;
            EXPECT_EQ(x, client_key.Public().bytes);
            auto eph = ntor::NewKeypair(ntor::KeyEncoding::kElligator);
            if (!eph) co_return;
            auto s1 = X25519(eph->Private().Bytes(), x);
            auto s2 = X25519(Unhex(kPrivHex), x);
            auto b = std::span(key).first(32);
            auto nt = NtorByHand(s1, s2, b, x, eph->Public().bytes, Unhex(kNodeIdHex));
            HandCodec to_client(std::span(nt.okm).subspan(72, 72));
            HandCodec to_bridge(std::span(nt.okm).first(72));

            const auto& y_rep = eph->Representative()->bytes;
            Bytes pad(13, 0x5a);
            Bytes answer = Cat({y_rep, nt.auth, pad, Hmac16(key, y_rep)});
            Bytes mac = Hmac16(key, Cat({answer, AsBytes(kHour)}));
            std::string world = "world";
            answer = Cat({answer, mac, to_client.Encode(Packet(1, bridge_seed, 0)),
                          to_client.Encode(Packet(0, AsBytes(world), 3))});
            if (!co_await (*c)->Write(answer)) co_return;

            Bytes back;
            std::optional<Bytes> data;
            if (co_await ReadUntil(**c, back, [&](const Bytes&) {
                  if (!data) data = to_bridge.Decode(back);
                  return data.has_value();
                })) {
              *result = data;
            }
            // A timed client may still be sending the rest of its burst:
            // keep reading until it closes (or the read deadline passes).
            uint8_t sink[4096];
            while (co_await (*c)->Read(sink)) {
            }
            (*c)->Close();
          }(listener, ca->session_key.Clone(), bridge_seed, result),
          asio::detached);

      auto conn = co_await cf.Dial("tcp", listener->Addr(), net::DirectDialer(), *parsed);
      CO_ASSERT(conn.has_value());
      CO_ASSERT((*conn)->SetReadDeadline(net::Clock::now() + 5s).has_value());
      uint8_t buf[64];
      auto n = co_await (*conn)->Read(buf);
      CO_ASSERT(n.has_value());
      EXPECT_EQ(std::string(buf, buf + *n), "world");

      // The seed packet has re-shaped the client: its lengths now come from
      // the bridge's table.
      auto* vc = dynamic_cast<Conn*>(conn->get());
      CO_ASSERT(vc != nullptr);
      auto values = TableValues(*common::drbg::SeedFromBytes(bridge_seed), 1448);
      std::set<int64_t> allowed(values.begin(), values.end());
      for (int i = 0; i < 200; ++i) EXPECT_TRUE(allowed.contains(vc->LenDist().Sample()));

      std::string ping = "ping";
      CO_ASSERT((co_await (*conn)->Write(AsBytes(ping))).has_value());
      for (int i = 0; i < 500 && !result->has_value(); ++i) co_await SleepFor(10ms);
      CO_ASSERT(result->has_value());
      EXPECT_EQ(**result, Packet(0, AsBytes(ping), 0));
      (*conn)->Close();
      listener->Close();
    }());
  }
}

// Frames of the encoder against frames made by hand from the same 72 bytes,
// and the decoder on hand-made frames, across the payload range.
TEST(VesperConformance, FramesMatchHandMadeOnes) {
  Bytes km(72);
  for (size_t i = 0; i < km.size(); ++i) km[i] = static_cast<uint8_t>(0x30 + i);
  framing::Encoder enc(km);
  framing::Decoder dec(km);
  HandCodec hand_out(km), hand_in(km);
  ByteQueue q;
  for (size_t len : {0u, 1u, 27u, 1000u, 1430u, 5u}) {
    Bytes payload(len);
    for (size_t i = 0; i < len; ++i) payload[i] = static_cast<uint8_t>(i ^ len);
    Bytes frame(framing::kMaximumSegmentLength);
    auto n = enc.Encode(frame, payload);
    ASSERT_TRUE(n.has_value());
    frame.resize(*n);
    EXPECT_EQ(frame, hand_out.Encode(payload)) << len;

    Bytes hand = hand_in.Encode(payload);
    q.Append(hand);
    uint8_t out[framing::kMaximumFramePayloadLength];
    auto d = dec.Decode(out, q);
    ASSERT_TRUE(d.IsDone()) << len;
    EXPECT_EQ(Bytes(out, out + d.Value()), payload);
  }
}

// The certificate, the client string, the bridge line and the state file,
// from an identity given as options, against texts made here.
TEST(VesperConformance, TextFormsOfAnIdentity) {
  ScratchDir dir;
  auto st = ServerStateFromArgs(dir.Path(), IdentityOptions(1));
  ASSERT_TRUE(st.has_value()) << st.error().Message();

  Bytes mk = MacKey();
  Bytes raw = Cat({Unhex(kNodeIdHex), std::span(mk).first(32)});
  unsigned char b64[80] = {};
  int len = EVP_EncodeBlock(b64, raw.data(), static_cast<int>(raw.size()));
  ASSERT_EQ(len, 72);
  ASSERT_EQ(std::string(reinterpret_cast<char*>(b64) + 70), "==");
  std::string cert(reinterpret_cast<char*>(b64), 70);
  EXPECT_EQ(st->cert.String(), cert);
  EXPECT_EQ(st->ClientString(), "cert=" + cert + " iat-mode=1");

  auto slurp = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  EXPECT_EQ(slurp(dir.Join("vesper_state.json")),
            "{\"node-id\":\"" + kNodeIdHex + "\",\"private-key\":\"" + kPrivHex +
                "\",\"public-key\":\"\",\"drbg-seed\":\"" + kSeedHex + "\",\"iat-mode\":1}");
  std::string line = slurp(dir.Join("vesper_bridgeline.txt"));
  std::string last =
      "\nBridge vesper <IP ADDRESS>:<PORT> <FINGERPRINT> cert=" + cert + " iat-mode=1\n";
  ASSERT_GE(line.size(), last.size());
  EXPECT_EQ(line.substr(line.size() - last.size()), last);
  EXPECT_EQ(line.rfind("# vesper torrc client bridge line\n#\n", 0), 0u);
}

// The close delay is the uniform integer below 60 drawn from the first words
// of a generator seeded with the bridge's seed: top 31 bits of each word,
// values above the largest multiple of 60 rejected.
TEST(VesperConformance, CloseDelayFromTheSeed) {
  for (const std::string& hex : {kSeedHex, std::string(48, '0'), std::string(48, 'f')}) {
    Bytes seed = Unhex(hex);
    HandCodec gen(Cat({Bytes(48), seed}));  // only its mask generator is used
    int64_t limit = 0x7fffffff - (int64_t{1} << 31) % 60;
    int64_t v;
    do {
      // nextMask appends the next block to history; read the whole block.
      gen.NextMask();
      uint64_t w = 0;
      for (int i = 0; i < 8; ++i) w = (w << 8) | gen.history[gen.history.size() - 8 + i];
      v = static_cast<int64_t>((w & 0x7fffffffffffffffULL) >> 32);
    } while (v > limit);
    EXPECT_EQ(CloseDelayOf(*common::drbg::SeedFromBytes(seed)), v % 60) << hex;
  }
}

// "iat-mode" is a decimal integer with at most one sign, as both ends of a
// bridge line read it; each end reports the text it was given.
TEST(VesperConformance, IatModeTexts) {
  struct Case {
    std::string text;
    std::string client_error;  // empty: accepted
    std::string bridge_error;
  };
  const Case cases[] = {
      {"+1", "", ""},
      {"-0", "", ""},
      {"+-1", "invalid iat-mode '+-1'", "malformed iat-mode '+-1'"},
      {"-+1", "invalid iat-mode '-+1'", "malformed iat-mode '-+1'"},
      {"++1", "invalid iat-mode '++1'", "malformed iat-mode '++1'"},
      {"-1", "invalid iat-mode '-1'", "invalid iat-mode '-1'"},
      {" 1", "invalid iat-mode ' 1'", "malformed iat-mode ' 1'"},
      {"99999999999999999999", "invalid iat-mode '99999999999999999999'",
       "malformed iat-mode '99999999999999999999'"},
      {"-99999999999999999999", "invalid iat-mode '-99999999999999999999'",
       "malformed iat-mode '-99999999999999999999'"},
  };
  Bytes mk = MacKey();
  for (const auto& c : cases) {
    vp::Args args;
    args.Add("node-id", kNodeIdHex);
    args.Add("public-key", HexEncode(std::span(mk).first(32)));
    args.Add("iat-mode", c.text);
    auto parsed = ClientFactory(NewTransport()).ParseArgs(args);
    EXPECT_EQ(parsed ? "" : parsed.error().Message(), c.client_error) << c.text;

    ScratchDir dir;
    vp::Args options = IdentityOptions(0);
    vp::Args with_text;
    for (const auto& [k, v] : options.Map()) {
      if (k != "iat-mode") with_text.Add(k, v.front());
    }
    with_text.Add("iat-mode", c.text);
    auto st = ServerStateFromArgs(dir.Path(), with_text);
    EXPECT_EQ(st ? "" : st.error().Message(), c.bridge_error) << c.text;
  }
}

}  // namespace
}  // namespace vp::transports::vesper
