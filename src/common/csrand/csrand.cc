/*
 * Turns bytes from crypto::RandomBytes into 63-bit integers, which the Intn and Float64 overloads
 * taking a source reduce to bounded or floating-point values.
 */
#include "common/csrand/csrand.h"

#include <array>

#include "core/format.h"
#include "crypto/random.h"

namespace vp::common::csrand {

int64_t CsRandSource::Int63() const {
  std::array<uint8_t, 8> b;
  crypto::RandomBytes(b);
  uint64_t v = 0;
  for (uint8_t c : b) v = v << 8 | c;
  // Clearing the top bit keeps the result non-negative, from 0 to 2^63 - 1.
  return static_cast<int64_t>(v & 0x7fffffffffffffffULL);
}

void Bytes(std::span<uint8_t> buf) {
  crypto::RandomBytes(buf);
}

int64_t Int63() {
  return CsRandSource{}.Int63();
}

int64_t Intn(int64_t n) {
  CsRandSource src;
  return Intn(src, n);
}

int64_t IntRange(int64_t min, int64_t max) {
  if (max < min) Panic(Sprintf("IntRange: min > max (%d, %d)", min, max));
  // The + 1 counts max itself: 3 to 5 calls Intn(3), and equal bounds call Intn(1).
  return min + Intn(max - min + 1);
}

double Float64() {
  CsRandSource src;
  return Float64(src);
}

ByteReader Reader() {
  return [](std::span<uint8_t> buf) -> Result<void> {
    Bytes(buf);
    return {};
  };
}

}  // namespace vp::common::csrand
