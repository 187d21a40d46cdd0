// The process's cryptographically secure randomness: raw bytes, and integers
// and floats drawn from it with the fixed rules of rules.h. Nothing here can
// be reproduced, and everything may be called from any thread at once.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "common/csrand/rules.h"
#include "core/error.h"

namespace vp::common::csrand {

// The 63-bit source over the system generator. It keeps no state: each word
// is 8 fresh bytes, read big-endian, top bit cleared. Should the system
// source fail, the program stops.
struct CsRandSource {
  int64_t Int63() const;
};

// Fills all of `buf` from the system source. Should it fail, the program
// stops.
void Bytes(std::span<uint8_t> buf);

// A word in [0, 2^63).
int64_t Int63();
// Uniform in [0, n), n >= 1.
int64_t Intn(int64_t n);
// Uniform in [min, max], both included: min + Intn(max - min + 1). max < min
// is a programming error and stops with "IntRange: min > max (min, max)".
int64_t IntRange(int64_t min, int64_t max);
// Uniform in [0, 1).
double Float64();

// A byte source that fills the whole buffer or fails, as key generation
// takes it; Reader() is the system source.
using ByteReader = std::function<Result<void>(std::span<uint8_t>)>;
ByteReader Reader();

}  // namespace vp::common::csrand
