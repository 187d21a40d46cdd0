// Five 51-bit limbs in 64-bit words; column sums of products in 128 bits.
#include "internal/x25519ell2/field_forms.h"

#if defined(VP_X25519ELL2_HAVE_LIMBS51)

#include <cstring>

namespace vp::internal::x25519ell2 {

namespace {

using U128 = unsigned __int128;

constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

inline uint64_t Load64(const uint8_t* p) {
  uint64_t w = 0;
  for (int i = 7; i >= 0; --i) w = (w << 8) | p[i];
  return w;
}

inline void Store64(uint8_t* p, uint64_t w) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(w >> (8 * i));
}

// Brings every limb below 2^51 (limb 0 below 2^51 + 19 * 2^13), keeping the
// value mod p.
inline void Carry(uint64_t v[5]) {
  uint64_t c;
  c = v[0] >> 51;
  v[0] &= kMask51;
  v[1] += c;
  c = v[1] >> 51;
  v[1] &= kMask51;
  v[2] += c;
  c = v[2] >> 51;
  v[2] &= kMask51;
  v[3] += c;
  c = v[3] >> 51;
  v[3] &= kMask51;
  v[4] += c;
  c = v[4] >> 51;
  v[4] &= kMask51;
  v[0] += 19 * c;
}

// Carries the five 128-bit column sums of a product into a result.
inline Limbs51::Fe CarryWide(U128 r0, U128 r1, U128 r2, U128 r3, U128 r4) {
  Limbs51::Fe out;
  r1 += static_cast<uint64_t>(r0 >> 51);
  out.v[0] = static_cast<uint64_t>(r0) & kMask51;
  r2 += static_cast<uint64_t>(r1 >> 51);
  out.v[1] = static_cast<uint64_t>(r1) & kMask51;
  r3 += static_cast<uint64_t>(r2 >> 51);
  out.v[2] = static_cast<uint64_t>(r2) & kMask51;
  r4 += static_cast<uint64_t>(r3 >> 51);
  out.v[3] = static_cast<uint64_t>(r3) & kMask51;
  uint64_t c = static_cast<uint64_t>(r4 >> 51);
  out.v[4] = static_cast<uint64_t>(r4) & kMask51;
  out.v[0] += c * 19;
  out.v[1] += out.v[0] >> 51;
  out.v[0] &= kMask51;
  return out;
}

}  // namespace

Limbs51::Fe Limbs51::FromBytes(std::span<const uint8_t, 32> in) {
  const uint64_t w0 = Load64(in.data());
  const uint64_t w1 = Load64(in.data() + 8);
  const uint64_t w2 = Load64(in.data() + 16);
  const uint64_t w3 = Load64(in.data() + 24);
  Fe r;
  r.v[0] = w0 & kMask51;
  r.v[1] = ((w0 >> 51) | (w1 << 13)) & kMask51;
  r.v[2] = ((w1 >> 38) | (w2 << 26)) & kMask51;
  r.v[3] = ((w2 >> 25) | (w3 << 39)) & kMask51;
  r.v[4] = (w3 >> 12) & kMask51;  // drops bit 255
  return r;
}

FeBytes Limbs51::ToBytes(const Fe& a) {
  uint64_t t[5];
  std::memcpy(t, a.v, sizeof t);
  Carry(t);
  Carry(t);
  // Now t < 2^255 + 2^18 < 2p. q = 1 exactly when t >= p, found by carrying
  // t + 19 through to bit 255.
  uint64_t q = (t[0] + 19) >> 51;
  q = (t[1] + q) >> 51;
  q = (t[2] + q) >> 51;
  q = (t[3] + q) >> 51;
  q = (t[4] + q) >> 51;
  // t - q*p = t + 19q - q*2^255: add 19q, carry, drop bit 255.
  t[0] += 19 * q;
  t[1] += t[0] >> 51;
  t[0] &= kMask51;
  t[2] += t[1] >> 51;
  t[1] &= kMask51;
  t[3] += t[2] >> 51;
  t[2] &= kMask51;
  t[4] += t[3] >> 51;
  t[3] &= kMask51;
  t[4] &= kMask51;

  FeBytes out;
  Store64(out.data(), t[0] | (t[1] << 51));
  Store64(out.data() + 8, (t[1] >> 13) | (t[2] << 38));
  Store64(out.data() + 16, (t[2] >> 26) | (t[3] << 25));
  Store64(out.data() + 24, (t[3] >> 39) | (t[4] << 12));
  return out;
}

Limbs51::Fe Limbs51::Add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  Carry(r.v);
  return r;
}

Limbs51::Fe Limbs51::Sub(const Fe& a, const Fe& b) {
  // Adding 4p keeps every limb non-negative for carried inputs.
  constexpr uint64_t k4p0 = 4 * ((uint64_t{1} << 51) - 19);
  constexpr uint64_t k4pi = 4 * ((uint64_t{1} << 51) - 1);
  Fe r;
  r.v[0] = a.v[0] + k4p0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + k4pi - b.v[i];
  Carry(r.v);
  return r;
}

Limbs51::Fe Limbs51::Mul(const Fe& a, const Fe& b) {
  const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const uint64_t b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
  const uint64_t b1_19 = 19 * b1, b2_19 = 19 * b2, b3_19 = 19 * b3, b4_19 = 19 * b4;
  const U128 r0 =
      U128(a0) * b0 + U128(a1) * b4_19 + U128(a2) * b3_19 + U128(a3) * b2_19 + U128(a4) * b1_19;
  const U128 r1 =
      U128(a0) * b1 + U128(a1) * b0 + U128(a2) * b4_19 + U128(a3) * b3_19 + U128(a4) * b2_19;
  const U128 r2 =
      U128(a0) * b2 + U128(a1) * b1 + U128(a2) * b0 + U128(a3) * b4_19 + U128(a4) * b3_19;
  const U128 r3 = U128(a0) * b3 + U128(a1) * b2 + U128(a2) * b1 + U128(a3) * b0 + U128(a4) * b4_19;
  const U128 r4 = U128(a0) * b4 + U128(a1) * b3 + U128(a2) * b2 + U128(a3) * b1 + U128(a4) * b0;
  return CarryWide(r0, r1, r2, r3, r4);
}

Limbs51::Fe Limbs51::Square(const Fe& a) {
  const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const uint64_t d0 = 2 * a0, d1 = 2 * a1, d2 = 2 * a2, d3 = 2 * a3;
  const uint64_t a3_19 = 19 * a3, a4_19 = 19 * a4;
  const U128 r0 = U128(a0) * a0 + U128(d1) * a4_19 + U128(d2) * a3_19;
  const U128 r1 = U128(d0) * a1 + U128(d2) * a4_19 + U128(a3) * a3_19;
  const U128 r2 = U128(d0) * a2 + U128(a1) * a1 + U128(d3) * a4_19;
  const U128 r3 = U128(d0) * a3 + U128(d1) * a2 + U128(a4) * a4_19;
  const U128 r4 = U128(d0) * a4 + U128(d1) * a3 + U128(a2) * a2;
  return CarryWide(r0, r1, r2, r3, r4);
}

Limbs51::Fe Limbs51::Select(const Fe& a, const Fe& b, uint64_t mask) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] ^ (mask & (a.v[i] ^ b.v[i]));
  return r;
}

}  // namespace vp::internal::x25519ell2

#endif
