// The key-stretching step of motley's key schedule.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "crypto/secret.h"

namespace vp::transports::motley {

// HKDF-Expand with HMAC-SHA256 (RFC 5869 section 2.3): `l` bytes from the
// pseudorandom key `prk` and `info`. motley's seeds are already uniform
// secrets, so the extract step is skipped on purpose.
Result<crypto::SecretBuffer> HkdfExpand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                                        size_t l);

}  // namespace vp::transports::motley
