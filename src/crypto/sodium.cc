/*
 * Runs libsodium's initialisation behind a thread-safe static; 1 (already initialised) counts as
 * success.
 */
#include "crypto/sodium.h"

#include <sodium.h>

#include "core/error.h"

namespace vp::crypto::detail {

void EnsureSodium() {
  static const bool kOk = sodium_init() >= 0;
  if (!kOk) Panic("BUG: libsodium failed to initialise");
}

}  // namespace vp::crypto::detail
