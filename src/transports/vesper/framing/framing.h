// vesper frames: the unit every byte after the handshake travels in.
//
// A frame is a two-byte length, XOR-masked with the head of the next block
// of a HashDrbg both ends seed alike, followed by a secret box (Poly1305 tag
// first, then the XSalsa20 ciphertext of the payload). The box nonce is a
// fixed 16-byte prefix followed by a 64-bit big-endian counter that starts
// at 1. Each direction of a connection has its own 72 bytes of key material:
// box key (32) | nonce prefix (16) | length-mask seed (24).
//
// An Encoder belongs to the one task that writes a connection, a Decoder to
// the one task that reads it; neither locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/drbg/drbg.h"
#include "core/byte_queue.h"
#include "core/error.h"
#include "core/parse_result.h"
#include "crypto/secret.h"
#include "crypto/secretbox.h"

namespace vp::transports::vesper::framing {

// Largest frame on the wire, length field included.
inline constexpr size_t kMaximumSegmentLength = 1448;
// The length field plus the Poly1305 tag.
inline constexpr size_t kFrameOverhead = 18;
inline constexpr size_t kMaximumFramePayloadLength = kMaximumSegmentLength - kFrameOverhead;
// Key material of one direction.
inline constexpr size_t kKeyLength = 72;

inline constexpr size_t kLengthLength = 2;
inline constexpr size_t kMinFrameLength = kFrameOverhead - kLengthLength;         // 16
inline constexpr size_t kMaxFrameLength = kMaximumSegmentLength - kLengthLength;  // 1446
inline constexpr size_t kSecretboxKeyLength = 32;
inline constexpr size_t kNoncePrefixLength = 16;
inline constexpr size_t kNonceCounterLength = 8;
inline constexpr size_t kNonceLength = kNoncePrefixLength + kNonceCounterLength;

extern const Error kErrTagMismatch;
extern const Error kErrNonceCounterWrapped;
// "framing: Invalid payload length: %d".
Error InvalidPayloadLengthError(int64_t length);
// The standard short-buffer error.
extern const Error kErrShortBuffer;

struct BoxNonce {
  std::array<uint8_t, kNoncePrefixLength> prefix{};
  uint64_t counter = 1;

  BoxNonce() = default;
  BoxNonce(const BoxNonce&) = default;
  BoxNonce& operator=(const BoxNonce&) = default;
  // The prefix is key material.
  ~BoxNonce() { crypto::Wipe(prefix.data(), prefix.size()); }

  std::array<uint8_t, kNonceLength> Bytes() const;
  // The counter half alone, big-endian.
  std::array<uint8_t, kNonceCounterLength> CounterBytes() const;
};

class Encoder {
 public:
  // `key` must be kKeyLength bytes; anything else stops the program.
  explicit Encoder(std::span<const uint8_t> key);

  // Writes one frame for `payload` at the start of `frame` and returns its
  // length (kFrameOverhead + payload size). A too-long payload or a too-short
  // output buffer fails without changing the encoder.
  Result<size_t> Encode(std::span<uint8_t> frame, std::span<const uint8_t> payload);

 private:
  BoxNonce nonce_;
  // The box key with the nonce prefix folded in.
  crypto::SecretboxPrefixKey box_;
  common::drbg::HashDrbg drbg_;
};

class Decoder {
 public:
  // `key` must be kKeyLength bytes; anything else stops the program.
  explicit Decoder(std::span<const uint8_t> key);

  // Takes the next frame out of `frames` and writes its payload at the start
  // of `data` (at least kMaximumFramePayloadLength bytes): done with the
  // payload's length, and the frame's bytes as consumed (already taken from
  // `frames`). Needing more leaves the decoder ready to resume with more
  // bytes appended to `frames`; every error is final for the connection.
  //
  // A length outside [16, 1446] does not fail at once: the decoder swallows
  // a random 16..1446 bytes as if they were the frame and then reports
  // kErrTagMismatch, so the point of failure says nothing about the length.
  ParseResult<size_t> Decode(std::span<uint8_t> data, ByteQueue& frames);

  // As Decode, but opens the frame where it lies in `frames` and returns its
  // payload there, saving a copy. The frame is consumed; the returned bytes
  // stay valid until `frames` is next given space (Reserve, Append).
  ParseResult<std::span<const uint8_t>> DecodeInPlace(ByteQueue& frames);

 private:
  // Length and nonce of the next frame: the part of decoding that must
  // happen as soon as two bytes are there. False while they are not.
  Result<bool> DecodeLength(ByteQueue& frames);

  BoxNonce nonce_;
  crypto::SecretboxPrefixKey box_;
  common::drbg::HashDrbg drbg_;
  std::array<uint8_t, kNonceCounterLength> next_nonce_{};
  uint16_t next_length_ = 0;
  bool next_length_invalid_ = false;
};

}  // namespace vp::transports::vesper::framing
