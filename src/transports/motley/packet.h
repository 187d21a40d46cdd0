// motley's packet layer as pure functions over byte buffers.
//
// On the wire a packet is
//   MAC (16) | E( totalLen (2) | payloadLen (2) | type (1) | payload | zeros )
// where E is the direction's running AES-CTR key stream, totalLen counts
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

inline constexpr size_t packetHeaderLength = 5;
inline constexpr size_t packetOverhead = macLength + packetHeaderLength;  // 21
inline constexpr size_t maxPacketBody = 1427;
inline constexpr size_t maxPacketLength = packetOverhead + maxPacketBody;  // 1448

inline constexpr uint8_t packetTypePayload = 0x01;
inline constexpr uint8_t packetTypeNewTicket = 0x02;
inline constexpr uint8_t packetTypePrngSeed = 0x04;
inline constexpr size_t prngSeedPayloadLength = 32;

// "motley: invalid packet"
extern const Error ErrInvalidPacket;

// Appends one packet carrying `data` and `padLen` zero bytes of padding.
// data.size() + padLen must not exceed maxPacketBody.
void makePacket(std::vector<uint8_t>& w, motleyCryptoState& tx, uint8_t pktType,
                std::span<const uint8_t> data, size_t padLen);

// Appends padding-only packets so that the burst's length becomes congruent
// to sampleLen modulo maxPacketLength, adding at least one whole packet.
void padBurst(std::vector<uint8_t>& burst, motleyCryptoState& tx, size_t sampleLen);

// The burst of one write, replacing the content of `w` (whose capacity is
// reused): `b` in data packets of at most maxPacketBody bytes, then padBurst.
void makeBurst(std::vector<uint8_t>& w, motleyCryptoState& tx, std::span<const uint8_t> b,
               size_t sampleLen);

// What is known of the packet being received; survives between reads.
struct motleyRxState {
  std::optional<std::array<uint8_t, macLength>> mac;
  std::optional<std::array<uint8_t, packetHeaderLength>> hdr;
  size_t totalLen = 0;
  size_t payloadLen = 0;
};

// Called for every authenticated packet that is not data, with its type and
// payload; the payload lengths have been checked.
using controlPacketFn = std::function<void(uint8_t type, std::span<const uint8_t> payload)>;

// Parses as many packets as `buf` holds, decrypting it in place. Data
// payloads are appended to `decoded`, new-ticket and new-seed packets go to
// `control`. Returns how many bytes of `buf` were taken (a packet's MAC and
// header are taken as soon as they are complete and kept in `st`), or
// ErrInvalidPacket for a malformed, unauthenticated or unknown packet; the
// data of the packets before it has been appended all the same.
Result<size_t> decodePackets(motleyRxState& st, motleyCryptoState& rx, std::span<uint8_t> buf,
                             std::vector<uint8_t>& decoded, const controlPacketFn& control);

}  // namespace vp::transports::motley
