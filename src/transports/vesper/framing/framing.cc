#include "transports/vesper/framing/framing.h"

#include <cstring>

#include "common/csrand/csrand.h"
#include "core/format.h"
#include "crypto/secretbox.h"

namespace vp::transports::vesper::framing {

namespace {

common::drbg::HashDrbg DrbgFromKey(std::span<const uint8_t> key) {
  auto seed = common::drbg::SeedFromBytes(key.subspan(keyLength + noncePrefixLength));
  if (!seed) Panic(Sprintf("BUG: Failed to initialize DRBG: %s", seed.error()));
  return common::drbg::HashDrbg(*seed);
}

std::span<const uint8_t> CheckedKey(std::span<const uint8_t> key, const char* what) {
  if (key.size() != KeyLength) Panic(Sprintf("BUG: Invalid %s key length: %d", what, key.size()));
  return key;
}

uint16_t MaskOf(common::drbg::HashDrbg& drbg) {
  auto block = drbg.NextBlock();
  return static_cast<uint16_t>((block[0] << 8) | block[1]);
}

}  // namespace

const Error ErrTagMismatch("framing: Poly1305 tag mismatch");
const Error ErrNonceCounterWrapped("framing: Nonce counter wrapped");
const Error ErrShortBuffer("short buffer");

Error InvalidPayloadLengthError(int64_t length) {
  return Error::Named(Sprintf("framing: Invalid payload length: %d", length),
                      "framing.InvalidPayloadLengthError");
}

std::array<uint8_t, nonceCounterLength> boxNonce::counterBytes() const {
  std::array<uint8_t, nonceCounterLength> n;
  for (size_t i = 0; i < nonceCounterLength; ++i) {
    n[i] = static_cast<uint8_t>(counter >> (8 * (nonceCounterLength - 1 - i)));
  }
  return n;
}

std::array<uint8_t, nonceLength> boxNonce::bytes() const {
  std::array<uint8_t, nonceLength> n;
  std::memcpy(n.data(), prefix.data(), noncePrefixLength);
  auto c = counterBytes();
  std::memcpy(n.data() + noncePrefixLength, c.data(), nonceCounterLength);
  return n;
}

namespace {

boxNonce NonceOf(std::span<const uint8_t> key) {
  boxNonce n;
  std::memcpy(n.prefix.data(), key.data() + keyLength, noncePrefixLength);
  return n;
}

crypto::SecretboxPrefixKey BoxOf(std::span<const uint8_t> key) {
  return crypto::SecretboxPrefixKey(key.first<keyLength>(),
                                    key.subspan(keyLength).first<noncePrefixLength>());
}

}  // namespace

Encoder::Encoder(std::span<const uint8_t> key)
    : nonce_(NonceOf(CheckedKey(key, "encoder"))), box_(BoxOf(key)), drbg_(DrbgFromKey(key)) {}

Result<size_t> Encoder::Encode(std::span<uint8_t> frame, std::span<const uint8_t> payload) {
  if (payload.size() > MaximumFramePayloadLength) {
    return Fail(InvalidPayloadLengthError(static_cast<int64_t>(payload.size())));
  }
  if (frame.size() < payload.size() + FrameOverhead) return Fail(ErrShortBuffer);
  if (nonce_.counter == 0) return Fail(ErrNonceCounterWrapped);
  auto nonce = nonce_.counterBytes();
  nonce_.counter++;

  box_.Seal(frame.subspan(lengthLength, payload.size() + minFrameLength), payload, nonce);

  uint16_t length = static_cast<uint16_t>(minFrameLength + payload.size()) ^ MaskOf(drbg_);
  frame[0] = static_cast<uint8_t>(length >> 8);
  frame[1] = static_cast<uint8_t>(length);
  return FrameOverhead + payload.size();
}

Decoder::Decoder(std::span<const uint8_t> key)
    : nonce_(NonceOf(CheckedKey(key, "decoder"))), box_(BoxOf(key)), drbg_(DrbgFromKey(key)) {}

Result<bool> Decoder::decodeLength(ByteQueue& frames) {
  if (nextLength_ != 0) return true;
  if (frames.Size() < lengthLength) return false;
  auto head = frames.Data();
  uint16_t masked = static_cast<uint16_t>((head[0] << 8) | head[1]);
  frames.Consume(lengthLength);
  if (nonce_.counter == 0) return Fail(ErrNonceCounterWrapped);
  nextNonce_ = nonce_.counterBytes();

  uint16_t length = masked ^ MaskOf(drbg_);
  if (length < minFrameLength || length > maxFrameLength) {
    nextLengthInvalid_ = true;
    length = static_cast<uint16_t>(common::csrand::IntRange(minFrameLength, maxFrameLength));
  }
  nextLength_ = length;
  return true;
}

ParseResult<size_t> Decoder::Decode(std::span<uint8_t> data, ByteQueue& frames) {
  auto known = decodeLength(frames);
  if (!known) return Fail(known.error());
  if (!*known || frames.Size() < nextLength_) return ParseResult<size_t>::NeedMore();

  size_t payload_length = nextLength_ - minFrameLength;
  if (data.size() < payload_length) return Fail(ErrShortBuffer);
  bool opened = box_.Open(data.first(payload_length), frames.Data().first(nextLength_), nextNonce_);
  frames.Consume(nextLength_);
  if (!opened || nextLengthInvalid_) return Fail(ErrTagMismatch);

  const size_t taken = lengthLength + nextLength_;
  nextLength_ = 0;
  nonce_.counter++;
  return ParseResult<size_t>::Done(payload_length, taken);
}

ParseResult<std::span<const uint8_t>> Decoder::DecodeInPlace(ByteQueue& frames) {
  using R = ParseResult<std::span<const uint8_t>>;
  auto known = decodeLength(frames);
  if (!known) return Fail(known.error());
  if (!*known || frames.Size() < nextLength_) return R::NeedMore();

  size_t payload_length = nextLength_ - minFrameLength;
  auto box = frames.MutableData().first(nextLength_);
  auto payload = box.subspan(minFrameLength);
  bool opened = box_.Open(payload, box, nextNonce_);
  frames.Consume(nextLength_);
  if (!opened || nextLengthInvalid_) return Fail(ErrTagMismatch);

  const size_t taken = lengthLength + nextLength_;
  nextLength_ = 0;
  nonce_.counter++;
  return R::Done(std::span<const uint8_t>(payload.data(), payload_length), taken);
}

}  // namespace vp::transports::vesper::framing
