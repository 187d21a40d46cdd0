/*
 * Checks how packets are laid out inside frames and how a burst is padded to a wanted length.
 * Packets are written by MakePacket or PadBurst through an Encoder, then read back by DecodeAll,
 * which runs a Decoder and ParsePacket over the bytes. DecodeAll starts with a new decoder, so its
 * input has to begin with the first frame of a new encoder on the same key. Parse errors and the
 * abort on an oversized packet are tested on their own.
 */
#include "transports/vesper/packet.h"

#include <gtest/gtest.h>

#include <numeric>

namespace vp::transports::vesper {
namespace {

using framing::Decoder;
using framing::Encoder;
using vp::ByteQueue;

std::vector<uint8_t> TestKey() {
  std::vector<uint8_t> k(framing::kKeyLength);
  std::iota(k.begin(), k.end(), uint8_t{9});
  return k;
}

// Decodes every frame of `wire`, returning each frame's size on the wire and
// its packet.
struct Seen {
  size_t frame_size;
  uint8_t type;
  std::vector<uint8_t> payload;
  // The decoded length: 3 header bytes, the payload and its padding, without the 18 bytes of frame
  // overhead.
  size_t packet_size;
};
std::vector<Seen> DecodeAll(std::span<const uint8_t> wire) {
  auto key = TestKey();
  Decoder dec(key);
  ByteQueue q;
  q.Append(wire);
  std::vector<Seen> out;
  std::vector<uint8_t> buf(framing::kMaximumFramePayloadLength);
  while (!q.Empty()) {
    size_t before = q.Size();
    auto n = dec.Decode(buf, q);
    EXPECT_TRUE(n.IsDone());
    // Without this exit a decode that needs more input would loop forever, as the queue would
    // never become empty.
    if (!n.IsDone()) break;
    EXPECT_EQ(n.Consumed(), before - q.Size());
    auto p = ParsePacket(std::span<const uint8_t>(buf).first(n.Value()));
    EXPECT_TRUE(p.has_value());
    if (!p) break;
    // The payload is copied here, so decoding the next frame into `buf` cannot change it.
    out.push_back({before - q.Size(), p->type, {p->payload.begin(), p->payload.end()}, n.Value()});
  }
  return out;
}

TEST(VesperPacket, MakePacketLayout) {
  auto key = TestKey();
  Encoder enc(key);
  std::vector<uint8_t> w;
  std::vector<uint8_t> data = {1, 2, 3, 4};
  ASSERT_TRUE(MakePacket(enc, w, kPacketTypePayload, data, 10).has_value());
  std::vector<uint8_t> seed(24, 0x42);
  ASSERT_TRUE(MakePacket(enc, w, kPacketTypePrngSeed, seed, 0).has_value());
  // Both calls append to `w`. Each packet costs 18 bytes of frame and 3 of header, so the 24-byte
  // seed makes 45.
  EXPECT_EQ(w.size(), (18 + 3 + 4 + 10) + 45u);

  auto seen = DecodeAll(w);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, kPacketTypePayload);
  EXPECT_EQ(seen[0].payload, data);
  EXPECT_EQ(seen[0].packet_size, 3u + 4 + 10);
  EXPECT_EQ(seen[1].type, kPacketTypePrngSeed);
  EXPECT_EQ(seen[1].payload, seed);
  EXPECT_EQ(seen[1].frame_size, 45u);
}

TEST(VesperPacket, PadBurstTable) {
  struct Case {
    size_t burst;
    int64_t target;
    std::vector<size_t> frames;  // padding frames appended, as wire sizes
  };
  // The target is the wanted length of the burst modulo 1448. From 500 to 100 takes (100 - 500)
  // mod 1448 = 1048 bytes, one frame. An empty packet already takes 21 bytes, and a gap of 1 to 21
  // is filled with a full frame plus one of gap + 21: a gap of 10 gives 1448 and 31.
  const Case cases[] = {
      {500, 100, {1048}},
      {1448, 100, {100}},
      {1448, 10, {1448, 31}},
      {600, 600, {}},
      {2000, 552, {}},
      {0, 1448, {1448}},
      {0, 0, {}},
      {1447, 0, {1448, 22}},  // 1 short: a full frame and a 22-byte one
      {1427, 1448, {1448, 42}},
  };
  for (const auto& c : cases) {
    auto key = TestKey();
    Encoder enc(key);
    std::vector<uint8_t> burst(c.burst, 0xee);
    ASSERT_TRUE(PadBurst(enc, burst, c.target).has_value());
    // The 0xee bytes are not frames, so decoding starts behind them.
    auto seen = DecodeAll(std::span<const uint8_t>(burst).subspan(c.burst));
    ASSERT_EQ(seen.size(), c.frames.size()) << c.burst << "/" << c.target;
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].frame_size, c.frames[i]) << c.burst << "/" << c.target;
      EXPECT_EQ(seen[i].type, kPacketTypePayload);
      EXPECT_TRUE(seen[i].payload.empty());
    }
    // Two padding frames add 21 bytes beyond the gap, so a burst of 1448 with target 10 ends at
    // 31. The equality is checked for none or one frame only.
    if (c.frames.size() <= 1) {
      EXPECT_EQ(static_cast<int64_t>(burst.size() % 1448), c.target % 1448);
    }
  }
}

TEST(VesperPacket, ParseErrors) {
  std::vector<uint8_t> two = {0, 0};
  auto r = ParsePacket(two);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "packet: Invalid packet length: 2");

  std::vector<uint8_t> short_body(3 + 50);
  // The length is big-endian in bytes 1 and 2. It claims 100 bytes where 50 follow the header.
  short_body[2] = 100;
  r = ParsePacket(short_body);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "packet: Invalid payload length: 100");

  // Type 7, length 2, two payload bytes, then three bytes of padding that the result leaves out.
  // The type is handed back as it is.
  std::vector<uint8_t> padded = {7, 0, 2, 0xaa, 0xbb, 0, 0, 0};
  r = ParsePacket(padded);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->type, 7);
  EXPECT_EQ(r->payload.size(), 2u);
}

TEST(VesperPacket, OversizedPacketIsABug) {
  auto key = TestKey();
  Encoder enc(key);
  std::vector<uint8_t> w, data(1000);
  // 1428 is one over the limit, which is the 1430-byte frame payload less the 3-byte header. The
  // expected text is a regular expression, hence the escaped brackets and plus signs.
  EXPECT_DEATH((void)MakePacket(enc, w, kPacketTypePayload, data, 428),
               "BUG: makePacket\\(\\) len\\(data\\) \\+ padLen > maxPacketPayloadLength: "
               "1000 \\+ 428 > 1427");
}

}  // namespace
}  // namespace vp::transports::vesper
