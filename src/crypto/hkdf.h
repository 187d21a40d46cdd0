// HKDF with SHA-256 (RFC 5869).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.h"

namespace vp::crypto {

// The most HKDF-SHA256 can deliver: 255 blocks of 32 bytes.
inline constexpr size_t kHkdfSha256MaxOutput = 255 * 32;

// Extract-then-expand: fills `out` from input keying material `ikm`, `salt`
// (empty means a salt of 32 zero bytes) and `info`. Fails only when more than
// kHkdfSha256MaxOutput bytes are asked for.
Result<void> HkdfSha256(std::span<uint8_t> out, std::span<const uint8_t> ikm,
                        std::span<const uint8_t> salt, std::span<const uint8_t> info);

// Expand alone (RFC 5869 section 2.3), with `prk` used directly as the key.
Result<void> HkdfSha256Expand(std::span<uint8_t> out, std::span<const uint8_t> prk,
                              std::span<const uint8_t> info);

}  // namespace vp::crypto
