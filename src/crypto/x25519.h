// X25519 (RFC 7748) over 32-byte little-endian scalars and u-coordinates.
// Scalars are clamped as RFC 7748 prescribes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vp::crypto {

inline constexpr size_t kX25519Size = 32;
using X25519Bytes = std::array<uint8_t, kX25519Size>;

// X25519(scalar, 9): the public key of a private key.
X25519Bytes ScalarBaseMult(std::span<const uint8_t, kX25519Size> scalar);

// X25519(scalar, point) into `out`. Returns false, with `out` zeroed, when
// the result is the all-zero value (a point of small order, such as the zero
// key), which a key exchange must treat as failure.
[[nodiscard]] bool ScalarMult(std::span<uint8_t, kX25519Size> out,
                              std::span<const uint8_t, kX25519Size> scalar,
                              std::span<const uint8_t, kX25519Size> point);

}  // namespace vp::crypto
