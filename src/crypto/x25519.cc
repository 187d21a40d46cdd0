/*
 * Multiplies Curve25519 points by scalars through libsodium, which each call first makes sure is
 * initialised. A failed base multiplication stops the program, while ScalarMult returns false,
 * since its outcome depends on the point the caller supplies.
 */
#include "crypto/x25519.h"

#include <sodium.h>

#include <cstring>

#include "core/error.h"
#include "crypto/sodium.h"

namespace vp::crypto {

static_assert(crypto_scalarmult_curve25519_BYTES == kX25519Size);
static_assert(crypto_scalarmult_curve25519_SCALARBYTES == kX25519Size);

X25519Bytes ScalarBaseMult(std::span<const uint8_t, kX25519Size> scalar) {
  detail::EnsureSodium();
  X25519Bytes out;
  // Fails only for an all-zero result, which a clamped scalar times the
  // base point cannot give.
  if (crypto_scalarmult_curve25519_base(out.data(), scalar.data()) != 0) {
    Panic("BUG: X25519 base multiplication failed");
  }
  return out;
}

bool ScalarMult(std::span<uint8_t, kX25519Size> out, std::span<const uint8_t, kX25519Size> scalar,
                std::span<const uint8_t, kX25519Size> point) {
  detail::EnsureSodium();
  // Working in tmp lets `out` overlap `scalar` or `point`; it is wiped on both paths because it
  // holds the shared secret.
  X25519Bytes tmp;
  if (crypto_scalarmult_curve25519(tmp.data(), scalar.data(), point.data()) != 0) {
    sodium_memzero(out.data(), out.size());
    sodium_memzero(tmp.data(), tmp.size());
    return false;
  }
  std::memcpy(out.data(), tmp.data(), tmp.size());
  sodium_memzero(tmp.data(), tmp.size());
  return true;
}

}  // namespace vp::crypto
