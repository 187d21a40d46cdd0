// Cryptographically secure random bytes.
#pragma once

#include <cstdint>
#include <span>

namespace vp::crypto {

// Fills `out` with secure random bytes: from a per-thread ChaCha20
// generator seeded from the system source (getrandom on Linux), reseeded in
// a child after fork. The source does not fail once the process has
// started; should it, the program stops.
void RandomBytes(std::span<uint8_t> out);

}  // namespace vp::crypto
