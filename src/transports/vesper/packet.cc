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

Result<void> makePacket(framing::Encoder& encoder, std::vector<uint8_t>& w, uint8_t pkt_type,
                        std::span<const uint8_t> data, size_t pad_len) {
  if (data.size() + pad_len > maxPacketPayloadLength) {
    Panic(Sprintf("BUG: makePacket() len(data) + padLen > maxPacketPayloadLength: %d + %d > %d",
                  data.size(), pad_len, maxPacketPayloadLength));
  }
  // The packet is laid out where its ciphertext goes and sealed in place:
  // no copy besides the data itself. resize() leaves the padding zero.
  size_t at = w.size();
  size_t pkt_len = packetOverhead + data.size() + pad_len;
  w.resize(at + framing::FrameOverhead + pkt_len);
  uint8_t* pkt = w.data() + at + framing::FrameOverhead;
  pkt[0] = pkt_type;
  pkt[1] = static_cast<uint8_t>(data.size() >> 8);
  pkt[2] = static_cast<uint8_t>(data.size());
  if (!data.empty()) std::memcpy(pkt + packetOverhead, data.data(), data.size());

  auto n = encoder.Encode(std::span(w).subspan(at), std::span<const uint8_t>(pkt, pkt_len));
  if (!n) {
    w.resize(at);
    return Fail(n.error());
  }
  return {};
}

Result<void> padBurst(framing::Encoder& encoder, std::vector<uint8_t>& burst, int64_t to_pad_to) {
  constexpr int64_t seg = framing::MaximumSegmentLength;
  int64_t tail_len = static_cast<int64_t>(burst.size()) % seg;
  int64_t pad_len = to_pad_to >= tail_len ? to_pad_to - tail_len : (seg - tail_len) + to_pad_to;

  if (pad_len > static_cast<int64_t>(headerLength)) {
    return makePacket(encoder, burst, packetTypePayload, {},
                      static_cast<size_t>(pad_len) - headerLength);
  }
  if (pad_len > 0) {
    if (auto r = makePacket(encoder, burst, packetTypePayload, {}, maxPacketPaddingLength); !r) {
      return r;
    }
    return makePacket(encoder, burst, packetTypePayload, {}, static_cast<size_t>(pad_len));
  }
  return {};
}

Result<Packet> parsePacket(std::span<const uint8_t> decoded) {
  if (decoded.size() < packetOverhead) {
    return Fail(InvalidPacketLengthError(static_cast<int64_t>(decoded.size())));
  }
  size_t n = (static_cast<size_t>(decoded[1]) << 8) | decoded[2];
  if (n > decoded.size() - packetOverhead) {
    return Fail(InvalidPayloadLengthError(static_cast<int64_t>(n)));
  }
  return Packet{decoded[0], decoded.subspan(packetOverhead, n)};
}

}  // namespace vp::transports::vesper
