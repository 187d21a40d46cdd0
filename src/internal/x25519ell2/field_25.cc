// Ten limbs of alternately 26 and 25 bits in 32-bit words: limb i holds the
// bits from kOffset[i], so the value is the sum of v[i] * 2^kOffset[i]. Only
// 32x32->64-bit products are needed, which every 32-bit target has in
// constant time.
//
// Bounds: a carried element has limbs 2..9 below their width (2^26 or 2^25),
// limb 0 below 2^26 + 19 * 2^7 and limb 1 below 2^25 + 2^14. In a product
// each column sums ten terms of at most 2^26.01 * 19 * 2^26.01 < 2^56.3,
// below 2^60 in all; Sub's 4p exceeds every limb of a carried subtrahend.
#include <cstring>

#include "internal/x25519ell2/field_forms.h"

namespace vp::internal::x25519ell2 {

namespace {

using Fe = Limbs25::Fe;

constexpr int kOffset[10] = {0, 26, 51, 77, 102, 128, 153, 179, 204, 230};
constexpr int Width(int i) {
  return i % 2 == 0 ? 26 : 25;
}
constexpr uint32_t Mask(int i) {
  return (uint32_t{1} << Width(i)) - 1;
}

// Brings every limb below its width (limb 0 below 2^26 + 19 * 2^7), keeping
// the value mod p.
inline void Carry(uint32_t v[10]) {
  for (int i = 0; i < 9; ++i) {
    v[i + 1] += v[i] >> Width(i);
    v[i] &= Mask(i);
  }
  const uint32_t c = v[9] >> 25;
  v[9] &= Mask(9);
  v[0] += 19 * c;  // 2^255 = 19 mod p
}

}  // namespace

Fe Limbs25::FromBytes(std::span<const uint8_t, 32> in) {
  Fe r;
  for (int i = 0; i < 10; ++i) {
    // The limb's bits lie in the five bytes from kOffset[i] / 8 (fewer at the end).
    const int first = kOffset[i] / 8;
    uint64_t w = 0;
    for (int k = 0; k < 5 && first + k < 32; ++k) w |= uint64_t{in[first + k]} << (8 * k);
    // Limb 9 ends at bit 254: bit 255 is dropped.
    r.v[i] = static_cast<uint32_t>(w >> (kOffset[i] % 8)) & Mask(i);
  }
  return r;
}

FeBytes Limbs25::ToBytes(const Fe& a) {
  uint32_t t[10];
  std::memcpy(t, a.v, sizeof t);
  Carry(t);
  Carry(t);
  // Now t < 2^255 + 19 < 2p. q = 1 exactly when t >= p, found by carrying
  // t + 19 through to bit 255.
  uint32_t q = (t[0] + 19) >> 26;
  for (int i = 1; i < 10; ++i) q = (t[i] + q) >> Width(i);
  // t - q*p = t + 19q - q*2^255: add 19q, carry, drop bit 255.
  t[0] += 19 * q;
  for (int i = 0; i < 9; ++i) {
    t[i + 1] += t[i] >> Width(i);
    t[i] &= Mask(i);
  }
  t[9] &= Mask(9);

  FeBytes out{};
  uint64_t acc = 0;
  int bits = 0, n = 0;
  for (int i = 0; i < 10; ++i) {
    acc |= uint64_t{t[i]} << bits;
    bits += Width(i);
    while (bits >= 8) {
      out[n++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
  out[31] = static_cast<uint8_t>(acc);  // the last 7 bits; bit 255 is 0
  return out;
}

Fe Limbs25::Add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 10; ++i) r.v[i] = a.v[i] + b.v[i];
  Carry(r.v);
  return r;
}

Fe Limbs25::Sub(const Fe& a, const Fe& b) {
  // Adding 4p keeps every limb non-negative for carried inputs: 4p has
  // 4 * (2^26 - 19) in limb 0 and 4 * (2^width - 1) in the others.
  Fe r;
  r.v[0] = a.v[0] + 4 * (Mask(0) - 18) - b.v[0];
  for (int i = 1; i < 10; ++i) r.v[i] = a.v[i] + 4 * Mask(i) - b.v[i];
  Carry(r.v);
  return r;
}

Fe Limbs25::Mul(const Fe& a, const Fe& b) {
  // a_i * b_j lands at 2^(kOffset[i] + kOffset[j]): that is column i + j,
  // times 2 when both i and j are odd (two 25-bit steps are one bit short of
  // 51), and column i + j - 10 times 19 once it passes 2^255.
  uint32_t b19[10];
  for (int j = 0; j < 10; ++j) b19[j] = 19 * b.v[j];
  uint64_t col[10] = {};
  for (int i = 0; i < 10; ++i) {
    const uint32_t ai = a.v[i];
    const uint32_t ai2 = i % 2 == 1 ? 2 * ai : ai;
    for (int j = 0; j < 10; ++j) {
      const uint32_t x = i % 2 == 1 && j % 2 == 1 ? ai2 : ai;
      const uint32_t y = i + j >= 10 ? b19[j] : b.v[j];
      col[(i + j) % 10] += uint64_t{x} * y;
    }
  }
  Fe out;
  for (int i = 0; i < 9; ++i) {
    col[i + 1] += col[i] >> Width(i);
    out.v[i] = static_cast<uint32_t>(col[i]) & Mask(i);
  }
  out.v[9] = static_cast<uint32_t>(col[9]) & Mask(9);
  // The carry out of the top is below 2^35: fold it into limb 0 in 64 bits
  // and pass what overflows on to limb 1.
  const uint64_t low = uint64_t{out.v[0]} + 19 * (col[9] >> 25);
  out.v[0] = static_cast<uint32_t>(low) & Mask(0);
  out.v[1] += static_cast<uint32_t>(low >> 26);
  return out;
}

Fe Limbs25::Square(const Fe& a) {
  return Mul(a, a);
}

Fe Limbs25::Select(const Fe& a, const Fe& b, uint64_t mask) {
  const uint32_t m = static_cast<uint32_t>(mask);
  Fe r;
  for (int i = 0; i < 10; ++i) r.v[i] = a.v[i] ^ (m & (a.v[i] ^ b.v[i]));
  return r;
}

}  // namespace vp::internal::x25519ell2
