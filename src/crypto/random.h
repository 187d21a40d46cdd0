// The system's cryptographically secure random source.
#pragma once

#include <cstdint>
#include <span>

namespace vp::crypto {

// Fills `out` with secure random bytes. The source (getrandom on Linux) does
// not fail once the process has started; should it, the program stops.
void RandomBytes(std::span<uint8_t> out);

}  // namespace vp::crypto
