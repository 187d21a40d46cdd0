#include "transports/motley/packet.h"

#include <gtest/gtest.h>

#include <numeric>

#include "core/format.h"
#include "peer_codec.h"
#include "support/bytes.h"
#include "transports/motley/hkdf_expand.h"

namespace vp::transports::motley {
namespace {

using testing::B;
using testing::Bytes;
using testing::PeerCodec;
using testing::Text;

Bytes Counting(size_t n, uint8_t start = 0) {
  Bytes b(n);
  // The value wraps after 255, so a long run repeats with a period of 256.
  std::iota(b.begin(), b.end(), start);
  return b;
}

// RFC 5869 appendix A.1 (test case 1) and A.3 (test case 3), expand step.
TEST(MotleyKeySchedule, HkdfExpandRfc5869) {
  auto okm1 = HkdfExpand(
      vp::testing::Unhex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"),
      vp::testing::Unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm1.has_value());
  EXPECT_EQ(HexEncode(*okm1),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  auto okm3 = HkdfExpand(
      vp::testing::Unhex("19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04"), {},
      42);
  ASSERT_TRUE(okm3.has_value());
  EXPECT_EQ(HexEncode(*okm3),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// The cut of the key material: each state's key stream and MAC match ones
// built by hand from the documented byte ranges of HKDF-Expand(zeros).
TEST(MotleyKeySchedule, ZeroSeedCutsAsDocumented) {
  const Bytes seed(32, 0);
  auto km = HkdfExpand(seed, {}, 144);
  ASSERT_TRUE(km.has_value());
  auto sc = InitCrypto(seed);
  ASSERT_TRUE(sc.has_value());
  struct Range {
    CryptoState* state;
    size_t key, iv, mac;
  } ranges[] = {{&sc->tx, 0, 32, 80}, {&sc->rx, 40, 72, 112}};
  for (auto& r : ranges) {
    std::array<uint8_t, 16> block{};
    std::copy_n(km->begin() + static_cast<ptrdiff_t>(r.iv), 8, block.begin());
    block[15] = 1;
    crypto::AesCtr want(std::span<const uint8_t>(*km).subspan(r.key, 32), block);
    Bytes a(100, 0), b(100, 0);
    r.state->s.XorKeyStream(a);
    want.XorKeyStream(b);
    EXPECT_EQ(a, b);
    r.state->mac.Update(a);
    EXPECT_EQ(r.state->mac.Final(), crypto::HmacSha256Sum(std::span(*km).subspan(r.mac, 32), a));
  }
}

class MotleyPackets : public ::testing::Test {
 protected:
  MotleyPackets() : seed_(Counting(32, 7)), sc_(*InitCrypto(seed_)), peer_(seed_) {}

  // Feeds `wire` to the decoder in pieces of `step` bytes, as reads would.
  Result<void> Decode(const Bytes& wire, size_t step) {
    Bytes buf;
    for (size_t off = 0; off < wire.size(); off += step) {
      buf.insert(buf.end(), wire.begin() + static_cast<ptrdiff_t>(off),
                 wire.begin() + static_cast<ptrdiff_t>(std::min(wire.size(), off + step)));
      // The decoder returns how many bytes it took. Those are erased below, and the rest waits at
      // the front of buf for the next piece, so `step` must be above zero for the loop to advance.
      auto taken = DecodePackets(st_, sc_.rx, buf, decoded_,
                                 [this](uint8_t type, std::span<const uint8_t> p) {
                                   control_.emplace_back(type, Bytes(p.begin(), p.end()));
                                 });
      if (!taken) return Fail(taken.error());
      buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*taken));
    }
    EXPECT_TRUE(buf.empty());
    return {};
  }

  Bytes seed_;
  SessionCrypto sc_;
  PeerCodec peer_;
  RxState st_;
  std::vector<uint8_t> decoded_;
  std::vector<std::pair<uint8_t, Bytes>> control_;
};

TEST_F(MotleyPackets, BurstLengths) {
  // Data is cut into bodies of at most 1427 bytes, each with a 21-byte header, then padded until
  // the total is `sample` modulo 1448. For 3000/500 the last data packet is 146 + 21 = 167,
  // leaving 333 to add. For 10/40 the gap is 40 - 31 = 9, too small for a header, so it grows to
  // 1457 and is sent as 700 + 757.
  struct Case {
    size_t len, sample;
    std::vector<size_t> wire;
  } cases[] = {
      {3000, 500, {1448, 1448, 167, 333}},
      {3000, 170, {1448, 1448, 167, 700, 751}},  // 3 bytes short: one more unit
      {0, 21, {21}},
      {0, 1448, {1448}},
      {1427, 1448, {1448, 1448}},
      {10, 40, {31, 700, 757}},
      {10, 52, {31, 21}},
  };
  std::vector<uint8_t> w;
  for (const auto& c : cases) {
    const Bytes data = Counting(c.len);
    MakeBurst(w, sc_.tx, data, c.sample);
    EXPECT_EQ(w.size(), std::accumulate(c.wire.begin(), c.wire.end(), size_t{0}));
    EXPECT_EQ(w.size() % 1448, c.sample % 1448);
    Bytes in(w.begin(), w.end());
    // Neither sc_ nor peer_ is reset between cases, so the peer has to consume each burst in full
    // to stay in step for the next.
    auto packets = peer_.Open(in);
    ASSERT_TRUE(packets.has_value());
    EXPECT_TRUE(in.empty());
    std::vector<size_t> sizes;
    Bytes got;
    for (const auto& p : *packets) {
      sizes.push_back(21 + p.total_len);
      EXPECT_EQ(p.type, kPacketTypePayload);
      EXPECT_TRUE(p.zero_padding);
      got.insert(got.end(), p.payload.begin(), p.payload.end());
    }
    EXPECT_EQ(sizes, c.wire) << c.len << "/" << c.sample;
    EXPECT_EQ(got, data);
  }
}

TEST_F(MotleyPackets, DecodesAcrossAnySplit) {
  // The wire below is 1769 bytes long: 1448 splits it into two reads, and 100000 delivers it in
  // one.
  for (size_t step : {size_t{1}, size_t{7}, size_t{1448}, size_t{100000}}) {
    SCOPED_TRACE(step);
    PeerCodec peer(seed_);
    sc_ = *InitCrypto(seed_);
    st_ = {};
    decoded_.clear();
    control_.clear();
    const Bytes ticket = Counting(144, 1), seed = Counting(32, 2), big = Counting(1427, 3);
    Bytes wire;
    // A braced list is evaluated left to right, so the packets are sealed in the order they are
    // sent. That matters because each one moves the peer's key stream on.
    for (Bytes p :
         {peer.Packet(kPacketTypePayload, B("hello "), 20),
          peer.Raw(0, 0, kPacketTypePayload, {}),  // header alone
          peer.Packet(kPacketTypeNewTicket, ticket), peer.Packet(kPacketTypePayload, big),
          peer.Packet(kPacketTypePrngSeed, seed, 9), peer.Packet(kPacketTypePayload, B("world"))}) {
      wire.insert(wire.end(), p.begin(), p.end());
    }
    ASSERT_TRUE(Decode(wire, step).has_value());
    Bytes want = {'h', 'e', 'l', 'l', 'o', ' '};
    want.insert(want.end(), big.begin(), big.end());
    want.insert(want.end(), {'w', 'o', 'r', 'l', 'd'});
    EXPECT_EQ(decoded_, want);
    ASSERT_EQ(control_.size(), 2u);
    EXPECT_EQ(control_[0], std::make_pair(kPacketTypeNewTicket, ticket));
    EXPECT_EQ(control_[1], std::make_pair(kPacketTypePrngSeed, seed));
  }
}

TEST_F(MotleyPackets, InvalidPacketsAreRefused) {
  struct Case {
    const char* name;
    // Called after the same peer has sealed a good packet, so the bad one sits at the right place
    // in the key stream and is refused for its named defect, not for lost sync.
    Bytes (*make)(PeerCodec&);
  } cases[] = {
      {"totalLen 1428", [](PeerCodec& p) { return p.Raw(1428, 0, 1, {}); }},
      {"payloadLen above totalLen", [](PeerCodec& p) { return p.Raw(10, 11, 1, {}); }},
      {"wrong MAC", [](PeerCodec& p) { return p.Raw(3, 3, 1, B("abc"), true); }},
      {"type 0x03", [](PeerCodec& p) { return p.Packet(0x03, B("abc")); }},
      {"143-byte ticket", [](PeerCodec& p) { return p.Packet(2, Counting(143)); }},
      {"145-byte ticket", [](PeerCodec& p) { return p.Packet(2, Counting(145)); }},
      {"24-byte seed", [](PeerCodec& p) { return p.Packet(4, Counting(24)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerCodec peer(seed_);
    sc_ = *InitCrypto(seed_);
    st_ = {};
    decoded_.clear();
    control_.clear();
    Bytes wire = peer.Packet(kPacketTypePayload, B("before"));
    Bytes bad = c.make(peer);
    wire.insert(wire.end(), bad.begin(), bad.end());
    // One step holds both packets, so the good one is decoded in the very call that fails.
    auto st = Decode(wire, wire.size());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), kErrInvalidPacket);
    EXPECT_EQ(st.error().Message(), "motley: invalid packet");
    // What came before the bad packet is kept for the reader.
    EXPECT_EQ(decoded_, B("before"));
    EXPECT_TRUE(control_.empty());
  }
}

}  // namespace
}  // namespace vp::transports::motley
