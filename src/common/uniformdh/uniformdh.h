// UniformDH: finite-field Diffie-Hellman whose public values look like
// uniformly random 192-byte strings.
//
// The group is the RFC 3526 1536-bit MODP group (group 5) with generator 2.
// The private exponent x is always even, and a key sends either X = 2^x mod p
// or p - X, chosen by the exponent's discarded low bit. Since x is even,
// (p - X)^x = X^x mod p, so the receiver needs no knowledge of the choice.
// Every key, public value and secret is 192 bytes big-endian, left-padded
// with zeros.
//
// These PublicKey and PrivateKey types are unrelated to the Curve25519 key
// types of the same names in common/ntor. Keys do not change once generated
// or set and may be used from any number of threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/csrand/csrand.h"
#include "core/error.h"
#include "crypto/secret.h"

namespace vp::common::uniformdh {

inline constexpr size_t kSize = 192;
using Bytes192 = std::array<uint8_t, kSize>;

// The group's prime, as RFC 3526 section 2 prints it (without spaces).
extern const std::string_view kModpGroupHex;

class PublicKey {
 public:
  // A copy of the encoding as sent or received; fails with "public key is
  // not initialized" for a key that was never generated or set.
  Result<Bytes192> Bytes() const;
  // Takes exactly 192 bytes (any value), else fails with
  // "public key length %d is not %d".
  Result<void> SetBytes(std::span<const uint8_t> pub_bytes);

  // The value used in the exponentiation: for a received key the same as
  // Bytes(); for an own key always X, even when p - X is sent.
  const Bytes192& Value() const { return public_key_; }

 protected:
  std::optional<Bytes192> bytes_;
  Bytes192 public_key_{};
};

// The exponent is a secret: wiped with the key, moved rather than copied.
class PrivateKey : public PublicKey {
 public:
  PrivateKey() = default;
  PrivateKey(PrivateKey&&) noexcept = default;
  PrivateKey& operator=(PrivateKey&&) noexcept = default;
  PrivateKey Clone() const {
    PrivateKey k;
    static_cast<PublicKey&>(k) = *this;
    k.private_key_ = private_key_.Clone();
    return k;
  }

  // The even exponent x.
  std::span<const uint8_t, kSize> Exponent() const { return private_key_.Bytes(); }

 private:
  friend Result<PrivateKey> GenerateKey(std::span<const uint8_t> priv_bytes);
  crypto::Secret<kSize> private_key_;
};

using SharedSecret = crypto::Secret<kSize>;

// A key from exactly 192 bytes of `random` (the system source's reader in
// production); a read failure is returned.
Result<PrivateKey> GenerateKey(const csrand::ByteReader& random);

// The shared secret: peer's value ^ own exponent mod p, 192 bytes. Fails
// with "public key is not initialized" when either key was never set.
Result<SharedSecret> Handshake(const PrivateKey& private_key, const PublicKey& public_key);

// The key made from 192 given bytes (else "invalid private key size %d"):
// x is their big-endian value with bit 0 cleared; that bit chooses between
// sending X and p - X.
Result<PrivateKey> GenerateKey(std::span<const uint8_t> priv_bytes);

}  // namespace vp::common::uniformdh
