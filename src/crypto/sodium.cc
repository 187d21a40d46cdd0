#include "crypto/sodium.h"

#include <sodium.h>

#include "core/error.h"

namespace vp::crypto::detail {

void EnsureSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) Panic("BUG: libsodium failed to initialise");
}

}  // namespace vp::crypto::detail
