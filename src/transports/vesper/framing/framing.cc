/*
 * Seals payloads into frames and opens them again from a byte queue. An Encoder and its peer
 * Decoder are built from the same key bytes and then move in step: each frame takes one nonce
 * counter value and one DRBG block, so frames must be opened in the order they were sealed, with
 * none skipped. Decoding has two stages: the length is unmasked and remembered as soon as its two
 * bytes arrive, while the box stays queued until it is complete.
 */
#include "transports/vesper/framing/framing.h"

#include <cstring>

#include "common/csrand/csrand.h"
#include "core/format.h"
#include "crypto/secretbox.h"

namespace vp::transports::vesper::framing {

namespace {

// The seed is whatever follows the box key and nonce prefix, so bytes 48..71 of a 72-byte key.
common::drbg::HashDrbg DrbgFromKey(std::span<const uint8_t> key) {
  auto seed = common::drbg::SeedFromBytes(key.subspan(kSecretboxKeyLength + kNoncePrefixLength));
  if (!seed) Panic(Sprintf("BUG: Failed to initialize DRBG: %s", seed.error()));
  return common::drbg::HashDrbg(*seed);
}

std::span<const uint8_t> CheckedKey(std::span<const uint8_t> key, const char* what) {
  if (key.size() != kKeyLength) Panic(Sprintf("BUG: Invalid %s key length: %d", what, key.size()));
  return key;
}

// Each call uses up a whole block for two mask bytes, so both ends must call it exactly once per
// frame or later lengths unmask wrongly.
uint16_t MaskOf(common::drbg::HashDrbg& drbg) {
  auto block = drbg.NextBlock();
  return static_cast<uint16_t>((block[0] << 8) | block[1]);
}

}  // namespace

const Error kErrTagMismatch("framing: Poly1305 tag mismatch");
const Error kErrNonceCounterWrapped("framing: Nonce counter wrapped");
const Error kErrShortBuffer("short buffer");

Error InvalidPayloadLengthError(int64_t length) {
  return Error::Named(Sprintf("framing: Invalid payload length: %d", length),
                      "framing.InvalidPayloadLengthError");
}

std::array<uint8_t, kNonceCounterLength> BoxNonce::CounterBytes() const {
  std::array<uint8_t, kNonceCounterLength> n;
  for (size_t i = 0; i < kNonceCounterLength; ++i) {
    // Most significant byte first: i = 0 shifts by 56 and i = 7 by 0, so a counter of 258 ends in
    // the bytes 1, 2.
    n[i] = static_cast<uint8_t>(counter >> (8 * (kNonceCounterLength - 1 - i)));
  }
  return n;
}

std::array<uint8_t, kNonceLength> BoxNonce::Bytes() const {
  std::array<uint8_t, kNonceLength> n;
  std::memcpy(n.data(), prefix.data(), kNoncePrefixLength);
  auto c = CounterBytes();
  std::memcpy(n.data() + kNoncePrefixLength, c.data(), kNonceCounterLength);
  return n;
}

namespace {

BoxNonce NonceOf(std::span<const uint8_t> key) {
  BoxNonce n;
  std::memcpy(n.prefix.data(), key.data() + kSecretboxKeyLength, kNoncePrefixLength);
  return n;
}

crypto::SecretboxPrefixKey BoxOf(std::span<const uint8_t> key) {
  return crypto::SecretboxPrefixKey(key.first<kSecretboxKeyLength>(),
                                    key.subspan(kSecretboxKeyLength).first<kNoncePrefixLength>());
}

}  // namespace

// nonce_ is declared first and so initialised first, which makes CheckedKey run before BoxOf and
// DrbgFromKey slice the key at fixed offsets.
Encoder::Encoder(std::span<const uint8_t> key)
    : nonce_(NonceOf(CheckedKey(key, "encoder"))), box_(BoxOf(key)), drbg_(DrbgFromKey(key)) {}

Result<size_t> Encoder::Encode(std::span<uint8_t> frame, std::span<const uint8_t> payload) {
  if (payload.size() > kMaximumFramePayloadLength) {
    return Fail(InvalidPayloadLengthError(static_cast<int64_t>(payload.size())));
  }
  if (frame.size() < payload.size() + kFrameOverhead) return Fail(kErrShortBuffer);
  // The counter starts at 1, so 0 means it has passed 2^64 - 1; going on would repeat nonces under
  // the same key.
  if (nonce_.counter == 0) return Fail(kErrNonceCounterWrapped);
  auto nonce = nonce_.CounterBytes();
  nonce_.counter++;

  box_.Seal(frame.subspan(kLengthLength, payload.size() + kMinFrameLength), payload, nonce);

  // The length counts tag and ciphertext but not its own two bytes: a 100-byte payload gives 116
  // before masking and a 118-byte frame.
  uint16_t length = static_cast<uint16_t>(kMinFrameLength + payload.size()) ^ MaskOf(drbg_);
  frame[0] = static_cast<uint8_t>(length >> 8);
  frame[1] = static_cast<uint8_t>(length);
  return kFrameOverhead + payload.size();
}

Decoder::Decoder(std::span<const uint8_t> key)
    : nonce_(NonceOf(CheckedKey(key, "decoder"))), box_(BoxOf(key)), drbg_(DrbgFromKey(key)) {}

Result<bool> Decoder::DecodeLength(ByteQueue& frames) {
  // A non-zero length belongs to a frame already begun. Returning here keeps a resumed call from
  // reading box bytes as a length and drawing a second mask.
  if (next_length_ != 0) return true;
  if (frames.Size() < kLengthLength) return false;
  auto head = frames.Data();
  uint16_t masked = static_cast<uint16_t>((head[0] << 8) | head[1]);
  frames.Consume(kLengthLength);
  if (nonce_.counter == 0) return Fail(kErrNonceCounterWrapped);
  next_nonce_ = nonce_.CounterBytes();

  uint16_t length = masked ^ MaskOf(drbg_);
  if (length < kMinFrameLength || length > kMaxFrameLength) {
    next_length_invalid_ = true;
    length = static_cast<uint16_t>(common::csrand::IntRange(kMinFrameLength, kMaxFrameLength));
  }
  next_length_ = length;
  return true;
}

ParseResult<size_t> Decoder::Decode(std::span<uint8_t> data, ByteQueue& frames) {
  auto known = DecodeLength(frames);
  if (!known) return Fail(known.error());
  if (!*known || frames.Size() < next_length_) return ParseResult<size_t>::NeedMore();

  size_t payload_length = next_length_ - kMinFrameLength;
  if (data.size() < payload_length) return Fail(kErrShortBuffer);
  bool opened =
      box_.Open(data.first(payload_length), frames.Data().first(next_length_), next_nonce_);
  frames.Consume(next_length_);
  // By now the box has left the queue, but the pending length and the counter have not moved on,
  // so decoding cannot resume after this error.
  if (!opened || next_length_invalid_) return Fail(kErrTagMismatch);

  const size_t taken = kLengthLength + next_length_;
  next_length_ = 0;
  nonce_.counter++;
  return ParseResult<size_t>::Done(payload_length, taken);
}

ParseResult<std::span<const uint8_t>> Decoder::DecodeInPlace(ByteQueue& frames) {
  using R = ParseResult<std::span<const uint8_t>>;
  auto known = DecodeLength(frames);
  if (!known) return Fail(known.error());
  if (!*known || frames.Size() < next_length_) return R::NeedMore();

  size_t payload_length = next_length_ - kMinFrameLength;
  auto box = frames.MutableData().first(next_length_);
  // The ciphertext starts 16 bytes into the box and is as long as the payload, so the plaintext
  // replaces it in place.
  auto payload = box.subspan(kMinFrameLength);
  bool opened = box_.Open(payload, box, next_nonce_);
  frames.Consume(next_length_);
  if (!opened || next_length_invalid_) return Fail(kErrTagMismatch);

  const size_t taken = kLengthLength + next_length_;
  next_length_ = 0;
  nonce_.counter++;
  return R::Done(std::span<const uint8_t>(payload.data(), payload_length), taken);
}

}  // namespace vp::transports::vesper::framing
