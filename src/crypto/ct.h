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

}  // namespace vp::crypto
