// Constant-time comparisons of secret-dependent bytes.
#pragma once

#include <cstdint>
#include <span>

namespace vp::crypto {

// True when a and b hold the same bytes. The time taken depends only on the
// lengths (which are not secret); different lengths compare unequal.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// True when every byte of `a` is zero, in time that depends only on its length.
bool ConstantTimeIsZero(std::span<const uint8_t> a);

// The offset of the first occurrence of `needle` in `haystack`, or -1. Every
// position is compared and none ends the scan early, so the time taken
// depends on the two lengths only, never on where (or whether) the needle
// is found: a handshake's mark is keyed, and where it lies is secret.
int64_t ConstantTimeFind(std::span<const uint8_t> haystack, std::span<const uint8_t> needle);

}  // namespace vp::crypto
