// vesper packets: the plaintext of one frame.
//
//   type (1) | payload length n (2, big-endian) | payload (n) | zero padding
//
// These are pure functions over buffers; the connection (conn.h) does the
// I/O around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "transports/vesper/framing/framing.h"

namespace vp::transports::vesper {

inline constexpr size_t packetOverhead = 3;
inline constexpr size_t maxPacketPayloadLength =
    framing::MaximumFramePayloadLength - packetOverhead;  // 1427
inline constexpr size_t maxPacketPaddingLength = maxPacketPayloadLength;
inline constexpr size_t seedPacketPayloadLength = 24;
// The smallest frame on the wire: frame overhead plus packet header.
inline constexpr size_t headerLength = framing::FrameOverhead + packetOverhead;  // 21
inline constexpr size_t consumeReadSize = framing::MaximumSegmentLength * 45;    // 65160
// Upper bound of the delay distribution, in units of 100 microseconds.
inline constexpr int64_t maxIATDelay = 100;

inline constexpr int iatNone = 0;
inline constexpr int iatEnabled = 1;
inline constexpr int iatParanoid = 2;

inline constexpr uint8_t packetTypePayload = 0;
inline constexpr uint8_t packetTypePrngSeed = 1;

// "packet: Invalid packet length: %d".
Error InvalidPacketLengthError(int64_t length);
// "packet: Invalid payload length: %d".
Error InvalidPayloadLengthError(int64_t length);

// Builds one packet of `pktType` carrying `data` and `padLen` zero bytes,
// seals it as one frame and appends the frame to `w`. data + padLen above
// maxPacketPayloadLength is a programming error and stops the program.
Result<void> makePacket(framing::Encoder& encoder, std::vector<uint8_t>& w, uint8_t pktType,
                        std::span<const uint8_t> data, size_t padLen);

// Appends padding frames to `burst` so that its length modulo
// MaximumSegmentLength becomes `toPadTo` (in [0, 1448]); when fewer than
// headerLength bytes are missing that cannot be done with one frame, and a
// full frame plus a short one are added, ending toPadTo + 21 further on.
Result<void> padBurst(framing::Encoder& encoder, std::vector<uint8_t>& burst, int64_t toPadTo);

struct Packet {
  uint8_t type;
  std::span<const uint8_t> payload;
};

// Splits a decoded frame payload into type and payload (the padding is ignored).
Result<Packet> parsePacket(std::span<const uint8_t> decoded);

}  // namespace vp::transports::vesper
