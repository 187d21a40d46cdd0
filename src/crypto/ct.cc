/*
 * Compares bytes with libsodium's constant-time primitives, answering for empty spans first
 * because their data pointer may be null.
 */
#include "crypto/ct.h"

#include <sodium.h>

#include "crypto/sodium.h"

namespace vp::crypto {

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  detail::EnsureSodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ConstantTimeIsZero(std::span<const uint8_t> a) {
  return a.empty() || sodium_is_zero(a.data(), a.size()) == 1;
}

}  // namespace vp::crypto
