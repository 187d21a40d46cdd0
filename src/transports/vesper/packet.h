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

inline constexpr size_t kPacketOverhead = 3;
inline constexpr size_t kMaxPacketPayloadLength =
    framing::kMaximumFramePayloadLength - kPacketOverhead;  // 1427
inline constexpr size_t kMaxPacketPaddingLength = kMaxPacketPayloadLength;
inline constexpr size_t kSeedPacketPayloadLength = 24;
// The smallest frame on the wire: frame overhead plus packet header.
inline constexpr size_t kHeaderLength = framing::kFrameOverhead + kPacketOverhead;  // 21
inline constexpr size_t kConsumeReadSize = framing::kMaximumSegmentLength * 45;     // 65160
// Upper bound of the delay distribution, in units of 100 microseconds.
inline constexpr int64_t kMaxIatDelay = 100;

inline constexpr int kIatNone = 0;
inline constexpr int kIatEnabled = 1;
inline constexpr int kIatParanoid = 2;

inline constexpr uint8_t kPacketTypePayload = 0;
inline constexpr uint8_t kPacketTypePrngSeed = 1;

// "packet: Invalid packet length: %d".
Error InvalidPacketLengthError(int64_t length);
// "packet: Invalid payload length: %d".
Error InvalidPayloadLengthError(int64_t length);

// Builds one packet of `pkt_type` carrying `data` and `padLen` zero bytes,
// seals it as one frame and appends the frame to `w`. data + padLen above
// kMaxPacketPayloadLength is a programming error and stops the program.
Result<void> MakePacket(framing::Encoder& encoder, std::vector<uint8_t>& w, uint8_t pkt_type,
                        std::span<const uint8_t> data, size_t pad_len);

// Appends padding frames to `burst` so that its length modulo
// kMaximumSegmentLength becomes `to_pad_to` (in [0, 1448]); when fewer than
// kHeaderLength bytes are missing that cannot be done with one frame, and a
// full frame plus a short one are added, ending to_pad_to + 21 further on.
Result<void> PadBurst(framing::Encoder& encoder, std::vector<uint8_t>& burst, int64_t to_pad_to);

struct Packet {
  uint8_t type;
  std::span<const uint8_t> payload;
};

// Splits a decoded frame payload into type and payload (the padding is ignored).
Result<Packet> ParsePacket(std::span<const uint8_t> decoded);

}  // namespace vp::transports::vesper
