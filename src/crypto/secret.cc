/*
 * Wipes through sodium_memzero, skipping zero lengths, so an empty span may be null.
 */
#include "crypto/secret.h"

#include <sodium.h>

namespace vp::crypto {

void Wipe(void* p, size_t n) {
  if (n != 0) sodium_memzero(p, n);
}

void Wipe(std::span<uint8_t> b) {
  Wipe(b.data(), b.size());
}

}  // namespace vp::crypto
