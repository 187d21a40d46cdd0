/*
 * Turns typed data into sealed frames at the end of a buffer, pads a burst of them to a chosen
 * length, and splits decoded frames back into type and payload. PadBurst works through MakePacket,
 * sending empty payload packets whose zero padding ParsePacket drops at the other end.
 */
#include "transports/vesper/packet.h"

#include <cstring>

#include "core/format.h"

namespace vp::transports::vesper {

Error InvalidPacketLengthError(int64_t length) {
  return Error::Named(Sprintf("packet: Invalid packet length: %d", length),
                      "vesper.InvalidPacketLengthError");
}

Error InvalidPayloadLengthError(int64_t length) {
  return Error::Named(Sprintf("packet: Invalid payload length: %d", length),
                      "vesper.InvalidPayloadLengthError");
}

Result<void> MakePacket(framing::Encoder& encoder, std::vector<uint8_t>& w, uint8_t pkt_type,
                        std::span<const uint8_t> data, size_t pad_len) {
  if (data.size() + pad_len > kMaxPacketPayloadLength) {
    Panic(Sprintf("BUG: makePacket() len(data) + padLen > maxPacketPayloadLength: %d + %d > %d",
                  data.size(), pad_len, kMaxPacketPayloadLength));
  }
  // The packet is laid out where its ciphertext goes and sealed in place:
  // no copy besides the data itself. resize() leaves the padding zero.
  size_t at = w.size();
  size_t pkt_len = kPacketOverhead + data.size() + pad_len;
  // This may move the buffer, so data must not point into w.
  w.resize(at + framing::kFrameOverhead + pkt_len);
  // Skipping 18 bytes (length and tag) puts the plaintext exactly where Encode writes its
  // ciphertext.
  uint8_t* pkt = w.data() + at + framing::kFrameOverhead;
  pkt[0] = pkt_type;
  pkt[1] = static_cast<uint8_t>(data.size() >> 8);
  pkt[2] = static_cast<uint8_t>(data.size());
  if (!data.empty()) std::memcpy(pkt + kPacketOverhead, data.data(), data.size());

  auto n = encoder.Encode(std::span(w).subspan(at), std::span<const uint8_t>(pkt, pkt_len));
  if (!n) {
    // Removes the plaintext laid out above, leaving w as it was on entry.
    w.resize(at);
    return Fail(n.error());
  }
  return {};
}

Result<void> PadBurst(framing::Encoder& encoder, std::vector<uint8_t>& burst, int64_t to_pad_to) {
  constexpr int64_t seg = framing::kMaximumSegmentLength;
  int64_t tail_len = static_cast<int64_t>(burst.size()) % seg;
  // For a 1500-byte burst the tail is 52: a target of 100 needs 48 more bytes, while a target of
  // 40 wraps into the next segment and needs 1396 + 40 = 1436.
  int64_t pad_len = to_pad_to >= tail_len ? to_pad_to - tail_len : (seg - tail_len) + to_pad_to;

  if (pad_len > static_cast<int64_t>(kHeaderLength)) {
    return MakePacket(encoder, burst, kPacketTypePayload, {},
                      static_cast<size_t>(pad_len) - kHeaderLength);
  }
  if (pad_len > 0) {
    // With tail 52 and target 60, 8 bytes are missing. A 1448-byte frame leaves the remainder
    // alone, then one of 21 + 8 bytes brings it to 81.
    if (auto r = MakePacket(encoder, burst, kPacketTypePayload, {}, kMaxPacketPaddingLength); !r) {
      return r;
    }
    return MakePacket(encoder, burst, kPacketTypePayload, {}, static_cast<size_t>(pad_len));
  }
  return {};
}

Result<Packet> ParsePacket(std::span<const uint8_t> decoded) {
  if (decoded.size() < kPacketOverhead) {
    return Fail(InvalidPacketLengthError(static_cast<int64_t>(decoded.size())));
  }
  size_t n = (static_cast<size_t>(decoded[1]) << 8) | decoded[2];
  // The size test above keeps this subtraction from wrapping. Ten decoded bytes allow n up to 7;
  // with n = 5 the last two are padding.
  if (n > decoded.size() - kPacketOverhead) {
    return Fail(InvalidPayloadLengthError(static_cast<int64_t>(n)));
  }
  return Packet{decoded[0], decoded.subspan(kPacketOverhead, n)};
}

}  // namespace vp::transports::vesper
