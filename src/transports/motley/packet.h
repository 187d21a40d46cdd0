// motley's packet layer as pure functions over byte buffers.
//
// On the wire a packet is
//   MAC (16) | E( total_len (2) | payload_len (2) | type (1) | payload | zeros )
// where E is the direction's running AES-CTR key stream, total_len counts
// payload plus padding (at most 1427), and the MAC is the truncated
// HMAC-SHA256 of everything after it. Every write leaves as one burst: the
// data packets followed by padding-only packets that bring the burst's
// length to a sampled value modulo the largest packet.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "transports/motley/crypto_state.h"

namespace vp::transports::motley {

inline constexpr size_t kPacketHeaderLength = 5;
inline constexpr size_t kPacketOverhead = kMacLength + kPacketHeaderLength;  // 21
inline constexpr size_t kMaxPacketBody = 1427;
inline constexpr size_t kMaxPacketLength = kPacketOverhead + kMaxPacketBody;  // 1448

inline constexpr uint8_t kPacketTypePayload = 0x01;
inline constexpr uint8_t kPacketTypeNewTicket = 0x02;
inline constexpr uint8_t kPacketTypePrngSeed = 0x04;
inline constexpr size_t kPrngSeedPayloadLength = 32;

// "motley: invalid packet"
extern const Error kErrInvalidPacket;

// Appends one packet carrying `data` and `padLen` zero bytes of padding.
// data.size() + padLen must not exceed kMaxPacketBody.
void MakePacket(std::vector<uint8_t>& w, CryptoState& tx, uint8_t pkt_type,
                std::span<const uint8_t> data, size_t pad_len);

// Appends padding-only packets so that the burst's length becomes congruent
// to sample_len modulo kMaxPacketLength, adding at least one whole packet.
void PadBurst(std::vector<uint8_t>& burst, CryptoState& tx, size_t sample_len);

// The burst of one write, replacing the content of `w` (whose capacity is
// reused): `b` in data packets of at most kMaxPacketBody bytes, then PadBurst.
void MakeBurst(std::vector<uint8_t>& w, CryptoState& tx, std::span<const uint8_t> b,
               size_t sample_len);

// What is known of the packet being received; survives between reads.
struct RxState {
  std::optional<std::array<uint8_t, kMacLength>> mac;
  std::optional<std::array<uint8_t, kPacketHeaderLength>> hdr;
  size_t total_len = 0;
  size_t payload_len = 0;
};

// Called for every authenticated packet that is not data, with its type and
// payload; the payload lengths have been checked.
using ControlPacketFn = std::function<void(uint8_t type, std::span<const uint8_t> payload)>;

// Parses as many packets as `buf` holds, decrypting it in place. Data
// payloads are appended to `decoded`, new-ticket and new-seed packets go to
// `control`. Returns how many bytes of `buf` were taken (a packet's MAC and
// header are taken as soon as they are complete and kept in `st`), or
// kErrInvalidPacket for a malformed, unauthenticated or unknown packet; the
// data of the packets before it has been appended all the same.
Result<size_t> DecodePackets(RxState& st, CryptoState& rx, std::span<uint8_t> buf,
                             std::vector<uint8_t>& decoded, const ControlPacketFn& control);

}  // namespace vp::transports::motley
