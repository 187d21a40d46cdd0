/*
 * Turns random bytes, raw bytes or hex text into seeds and starts generators from them. Decoded
 * hex text goes on through SeedFromBytes, so one length check serves both forms.
 */
#include "common/drbg/drbg.h"

#include <cstring>
#include <memory>

#include "common/csrand/csrand.h"
#include "core/format.h"
#include "core/hex.h"

namespace vp::common::drbg {

Error InvalidSeedLengthError(size_t length) {
  return Error::Named(Sprintf("invalid seed length: %d", length),
                      std::string(kInvalidSeedLengthErrorType));
}

std::string Seed::Hex() const {
  return HexEncode(bytes_);
}

Result<Seed> NewSeed() {
  std::array<uint8_t, kSeedLength> b;
  csrand::Bytes(b);
  return Seed(b);
}

Result<Seed> SeedFromBytes(std::span<const uint8_t> src) {
  // Checked before the copy, which reads 24 bytes whatever the span holds: 46 hex digits decode to
  // 23 bytes and fail with "invalid seed length: 23".
  if (src.size() < kSeedLength) return Fail(InvalidSeedLengthError(src.size()));
  std::array<uint8_t, kSeedLength> b;
  std::memcpy(b.data(), src.data(), kSeedLength);
  return Seed(b);
}

Result<Seed> SeedFromHex(std::string_view encoded) {
  auto raw = HexDecode(encoded);
  if (!raw) return Fail(raw.error());
  return SeedFromBytes(*raw);
}

Result<HashDrbg> NewHashDrbg(const std::optional<Seed>& seed) {
  if (seed) return HashDrbg(*seed);
  auto fresh = NewSeed();
  if (!fresh) return Fail(fresh.error());
  return HashDrbg(*fresh);
}

}  // namespace vp::common::drbg
