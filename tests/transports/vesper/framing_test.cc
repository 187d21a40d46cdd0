/*
 * Checks the frame codec from both ends: an Encoder and a Decoder are built from one key, and
 * frames pass between them through a ByteQueue. The layout test rebuilds a frame by hand with
 * libsodium and the DRBG, so the two sides cannot agree on a wrong format. Both sides keep a
 * counter and a mask stream that move on with each frame, so frames must be decoded in the order
 * they were encoded, from the first one. The other tests feed partial, damaged and out-of-range
 * input and check how many bytes leave the queue.
 */
#include "transports/vesper/framing/framing.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <numeric>
#include <vector>

#include "common/drbg/drbg.h"

namespace vp::transports::vesper::framing {
namespace {

// Bytes count up from `base`, so each part of the key differs from the others and a mix-up of
// offsets shows in the results.
std::vector<uint8_t> TestKey(uint8_t base = 1) {
  std::vector<uint8_t> k(kKeyLength);
  std::iota(k.begin(), k.end(), base);
  return k;
}

// Gives the encoder a full segment of room and then cuts the buffer to the size it reports. A
// failed encode is recorded and yields an empty frame, because gtest's ASSERT macros cannot be
// used in a function that returns a value.
std::vector<uint8_t> Encode(Encoder& e, std::span<const uint8_t> payload) {
  std::vector<uint8_t> frame(kMaximumSegmentLength);
  auto n = e.Encode(frame, payload);
  EXPECT_TRUE(n.has_value());
  frame.resize(n.value_or(0));
  return frame;
}

// The key from byte 48 on seeds the DRBG. The first two bytes of its first block, high byte first,
// mask the length of frame 1.
uint16_t FirstMask(std::span<const uint8_t> key) {
  common::drbg::HashDrbg d(*common::drbg::SeedFromBytes(key.subspan(48)));
  auto b = d.NextBlock();
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

// The frame is the masked length followed by exactly the NaCl secret box
// (tag first) under prefix | counter; a peer relies on this layout.
TEST(VesperFraming, WireLayoutAndRoundTrip) {
  auto key = TestKey();
  // The sizes cover the empty payload and the largest one, 1430 bytes, which with the 18 bytes of
  // overhead fills a 1448-byte segment.
  for (size_t len : {size_t{0}, size_t{1}, size_t{27}, size_t{1427}, kMaximumFramePayloadLength}) {
    Encoder enc(key);
    Decoder dec(key);
    std::vector<uint8_t> payload(len);
    // The start value and the count both wrap at 256, so 1427 starts at 147.
    std::iota(payload.begin(), payload.end(), uint8_t(len));
    auto frame = Encode(enc, payload);
    ASSERT_EQ(frame.size(), kFrameOverhead + len);

    uint16_t masked = static_cast<uint16_t>((frame[0] << 8) | frame[1]);
    // XOR with the same mask uncovers the length, which counts the 16-byte tag and the payload but
    // not the two length bytes themselves: a 27-byte payload gives 43.
    EXPECT_EQ(masked ^ FirstMask(key), 16 + len);

    uint8_t nonce[24];
    // The nonce is key bytes 32 to 47 followed by an 8-byte big-endian counter. The counter starts
    // at 1, so only the last byte is set for the first frame.
    std::copy(key.begin() + 32, key.begin() + 48, nonce);
    std::fill(nonce + 16, nonce + 24, 0);
    nonce[23] = 1;
    std::vector<uint8_t> box(len + 16);
    crypto_secretbox_easy(box.data(), payload.data(), len, nonce, key.data());
    EXPECT_TRUE(std::equal(box.begin(), box.end(), frame.begin() + 2));

    ByteQueue q;
    q.Append(frame);
    std::vector<uint8_t> out(kMaximumFramePayloadLength);
    auto n = dec.Decode(out, q);
    ASSERT_TRUE(n.IsDone());
    EXPECT_EQ(n.Value(), len);
    EXPECT_EQ(n.Consumed(), frame.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin()));
    EXPECT_TRUE(q.Empty());
  }
}

TEST(VesperFraming, EncodeErrorsLeaveEncoderUntouched) {
  auto key = TestKey();
  Encoder enc(key);
  std::vector<uint8_t> big(kMaximumFramePayloadLength + 1);
  // 1456 bytes would hold even the 1449 bytes of the oversized frame, so the payload limit is what
  // fails here, not the room in the buffer.
  std::vector<uint8_t> frame(kMaximumSegmentLength + 8);
  auto r = enc.Encode(frame, big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "framing: Invalid payload length: 1431");

  // One byte less than the 18 that an empty payload needs.
  std::vector<uint8_t> small(17);
  r = enc.Encode(small, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "short buffer");

  // The next frame still uses counter 1 and the first mask block.
  Decoder dec(key);
  // A new decoder expects the first counter and the first mask. Had either failed call used one
  // up, this frame would not open.
  auto good = Encode(enc, std::vector<uint8_t>{7});
  ByteQueue q;
  q.Append(good);
  std::vector<uint8_t> out(kMaximumFramePayloadLength);
  auto n = dec.Decode(out, q);
  ASSERT_TRUE(n.IsDone());
  EXPECT_EQ(n.Value(), 1u);
  EXPECT_EQ(out[0], 7);
}

TEST(VesperFraming, PartialInputResumes) {
  auto key = TestKey();
  Encoder enc(key);
  Decoder dec(key);
  std::vector<uint8_t> payload(100, 0xab);
  auto a = Encode(enc, payload);
  auto b = Encode(enc, std::vector<uint8_t>{});

  ByteQueue q;
  std::vector<uint8_t> out(kMaximumFramePayloadLength);
  q.Append(std::span(a).first(1));
  auto r = dec.Decode(out, q);
  EXPECT_TRUE(r.NeedsMore());
  EXPECT_EQ(q.Size(), 1u);  // nothing consumed without a whole length field

  // Byte i brings the total to i + 1, of which 2 have gone as the length, so i - 1 remain. The
  // loop stops one byte short of the 118-byte frame, with 115 of the 116 box bytes queued.
  for (size_t i = 1; i + 1 < a.size(); ++i) {
    q.Append(std::span(a).subspan(i, 1));
    r = dec.Decode(out, q);
    ASSERT_TRUE(r.NeedsMore()) << i;
    EXPECT_EQ(q.Size(), i - 1);  // the length was consumed at the second byte
  }
  // The rest of the first frame and the whole second one in one go.
  q.Append(std::span(a).last(1));
  q.Append(b);
  r = dec.Decode(out, q);
  ASSERT_TRUE(r.IsDone());
  EXPECT_EQ(r.Value(), 100u);
  // An empty frame is done with value 0, which differs from needing more input. The second frame
  // was already queued, so it decodes without another append.
  r = dec.Decode(out, q);
  ASSERT_TRUE(r.IsDone());
  EXPECT_EQ(r.Value(), 0u);
  EXPECT_TRUE(q.Empty());
  EXPECT_TRUE(dec.Decode(out, q).NeedsMore());
}

TEST(VesperFraming, MasksDifferBetweenFrames) {
  auto key = TestKey();
  Encoder enc(key);
  std::vector<uint8_t> payload(50, 1);
  auto a = Encode(enc, payload);
  auto b = Encode(enc, payload);
  // Both frames carry the same length, so their first two bytes can differ only through the mask.
  EXPECT_FALSE(a[0] == b[0] && a[1] == b[1]);
  EXPECT_NE(a, b);
}

// Any damaged byte ends in kErrTagMismatch; a damaged length is reported only
// once as many bytes as it claims (or a random 16..1446 when out of range)
// have been swallowed.
TEST(VesperFraming, DamagedFramesFailWithTagMismatch) {
  auto key = TestKey();
  std::vector<uint8_t> payload(200, 0x5a);
  std::vector<uint8_t> filler(4096, 0x11);
  // The positions are the two length bytes, the first and last tag byte, and the first and last
  // payload byte of a 218-byte frame. Flipping 0x80 in byte 1 turns the length 216 into 88, and in
  // byte 0 into 32984, which is out of range.
  for (size_t pos : {size_t{0}, size_t{1}, size_t{2}, size_t{17}, size_t{18}, size_t{217}}) {
    for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
      Encoder enc(key);
      Decoder dec(key);
      auto frame = Encode(enc, payload);
      frame[pos] ^= bit;
      ByteQueue q;
      q.Append(frame);
      // The filler lets the decoder reach the length it believes in, whatever that is; without it
      // a lengthened frame would end in NeedsMore.
      q.Append(filler);
      std::vector<uint8_t> out(kMaximumFramePayloadLength);
      auto r = dec.Decode(out, q);
      ASSERT_TRUE(r.Failed());
      EXPECT_TRUE(r.Err() == kErrTagMismatch) << pos << " " << r.Err().Message();
      size_t consumed = frame.size() + filler.size() - q.Size();
      EXPECT_GE(consumed, 2u + 16u);
      EXPECT_LE(consumed, 2u + 1446u);
    }
  }
}

TEST(VesperFraming, OutOfRangeLengthSwallowsRandomAmount) {
  auto key = TestKey();
  uint16_t mask = FirstMask(key);
  std::vector<size_t> swallowed;
  // 15 and 1447 lie just outside the valid 16..1446, and 0 and 0xffff are the extremes.
  for (uint16_t bad : {uint16_t{0}, uint16_t{15}, uint16_t{1447}, uint16_t{0xffff}}) {
    for (int round = 0; round < 8; ++round) {
      Decoder dec(key);
      uint16_t masked = bad ^ mask;
      std::vector<uint8_t> wire = {uint8_t(masked >> 8), uint8_t(masked)};
      ByteQueue q;
      q.Append(wire);
      std::vector<uint8_t> out(kMaximumFramePayloadLength);
      // Fewer than 16 bytes can never be enough.
      q.Append(std::vector<uint8_t>(15, 0));
      ASSERT_TRUE(dec.Decode(out, q).NeedsMore());
      // 2000 bytes exceed the largest possible amount, so this call has to finish.
      q.Append(std::vector<uint8_t>(2000 - 15, 0));
      auto r = dec.Decode(out, q);
      ASSERT_TRUE(r.Failed());
      EXPECT_TRUE(r.Err() == kErrTagMismatch);
      // The two length bytes were consumed by the first call and are not part of the 2000, so this
      // is the swallowed amount alone.
      size_t n = 2000 - q.Size();
      EXPECT_GE(n, 16u);
      EXPECT_LE(n, 1446u);
      swallowed.push_back(n);
    }
  }
  // The amount is random, not a fixed function of the damaged length.
  std::sort(swallowed.begin(), swallowed.end());
  // There are 32 samples from four bad lengths. An amount fixed by the length could give at most
  // four distinct values, so more than four proves it varies between rounds.
  EXPECT_GT(std::unique(swallowed.begin(), swallowed.end()) - swallowed.begin(), 4);
}

TEST(VesperFraming, BadKeyLengthIsABug) {
  std::vector<uint8_t> k(71);
  // The constructor aborts rather than returning an error. gtest runs the statement in a child
  // process, so the test itself goes on.
  EXPECT_DEATH(Encoder{k}, "BUG: Invalid encoder key length: 71");
  EXPECT_DEATH(Decoder{k}, "BUG: Invalid decoder key length: 71");
}

}  // namespace
}  // namespace vp::transports::vesper::framing
