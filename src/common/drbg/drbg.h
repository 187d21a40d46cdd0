// A deterministic generator for values both ends of a connection, or two
// runs of one bridge, must draw alike from a shared 24-byte Seed.
//
// HashDrbg runs SipHash-2-4 in output feedback over its whole history: with
// k the key (seed bytes 0..15) and B0 seed bytes 16..23, block n is
// SipHash-2-4(k, B0 ‖ B1 ‖ … ‖ Bn-1). It keeps the running SipHash state and
// finalises a copy per block, so each block costs one compression and one
// finalisation. Not safe for concurrent use: each generator has one owner.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/csrand/rules.h"
#include "core/error.h"
#include "crypto/secret.h"
#include "crypto/siphash.h"

namespace vp::common::drbg {

inline constexpr size_t kSeedLength = 24;
inline constexpr size_t kSize = 8;

// The %T name of InvalidSeedLengthError values.
inline constexpr std::string_view kInvalidSeedLengthErrorType = "drbg.InvalidSeedLengthError";
// "invalid seed length: N", N the number of bytes offered.
Error InvalidSeedLengthError(size_t length);

// A seed is secret (it keys the length masks and the bridge's shapes): every
// copy wipes its bytes when it dies.
class Seed {
 public:
  Seed() : bytes_{} {}
  explicit Seed(const std::array<uint8_t, kSeedLength>& bytes) : bytes_(bytes) {}
  Seed(const Seed&) = default;
  Seed& operator=(const Seed&) = default;
  ~Seed() { crypto::Wipe(bytes_.data(), bytes_.size()); }

  const std::array<uint8_t, kSeedLength>& Bytes() const { return bytes_; }
  // 48 lower-case hex digits.
  std::string Hex() const;

  bool operator==(const Seed&) const = default;

 private:
  std::array<uint8_t, kSeedLength> bytes_;
};

// 24 bytes from the secure random source.
Result<Seed> NewSeed();
// The first 24 bytes of `src` (any excess is ignored); fewer fail with
// InvalidSeedLengthError.
Result<Seed> SeedFromBytes(std::span<const uint8_t> src);
// Hex text (either case) decoded, then as SeedFromBytes. Decoder errors are
// returned unchanged.
Result<Seed> SeedFromHex(std::string_view encoded);

class HashDrbg {
 public:
  explicit HashDrbg(const Seed& seed)
      : sip_(std::span<const uint8_t, 16>(seed.Bytes().data(), 16)) {
    std::copy_n(seed.Bytes().begin() + 16, kSize, ofb_.begin());
  }
  HashDrbg(const HashDrbg&) = default;
  HashDrbg& operator=(const HashDrbg&) = default;
  // The running state gives the key away: it goes with the generator.
  ~HashDrbg() {
    crypto::Wipe(&sip_, sizeof sip_);
    crypto::Wipe(ofb_.data(), ofb_.size());
  }

  // The next 8-byte block (SipHash output, least significant byte first).
  std::array<uint8_t, kSize> NextBlock() {
    sip_.Update(ofb_);
    sip_.Sum(ofb_);
    return ofb_;
  }

  // NextBlock read big-endian with the top bit cleared.
  int64_t Int63() {
    auto b = NextBlock();
    uint64_t v = 0;
    for (uint8_t c : b) v = v << 8 | c;
    return static_cast<int64_t>(v & 0x7fffffffffffffffULL);
  }

 private:
  crypto::SipHash24 sip_;
  std::array<uint8_t, kSize> ofb_;
};

// A generator from `seed`, or from a fresh NewSeed when none is given (whose
// failure is the only possible error).
Result<HashDrbg> NewHashDrbg(const std::optional<Seed>& seed = std::nullopt);

// The derived draws of csrand/rules.h over a HashDrbg.
inline int64_t Intn(HashDrbg& d, int64_t n) {
  return csrand::Intn(d, n);
}
inline double Float64(HashDrbg& d) {
  return csrand::Float64(d);
}

}  // namespace vp::common::drbg
