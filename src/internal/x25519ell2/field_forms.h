// The two representations of field elements mod p = 2^255 - 19, and the
// operations built from their primitives. field.h picks one at compile time;
// the tests use both to check one against the other.
//
//   Limbs51  five 51-bit limbs in 64-bit words, products in 128 bits
//            (`unsigned __int128`: 64-bit targets only).
//   Limbs25  ten limbs of alternately 26 and 25 bits (radix 2^25.5) in
//            32-bit words, products in 64 bits: any target.
//
// Every primitive runs in time independent of the values: no branches or
// table indexes on element contents (loops run over limb indexes only), and
// choices are made with masks. Results of Add, Sub and Mul are carried, so any
// result may be fed to any operation; only ToBytes gives the canonical (fully
// reduced) form. Bytes are little-endian, read and written byte by byte.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vp::internal::x25519ell2 {

using FeBytes = std::array<uint8_t, 32>;

#if defined(__SIZEOF_INT128__)
#define VP_X25519ELL2_HAVE_LIMBS51 1
struct Limbs51 {
  struct Fe {
    uint64_t v[5];
  };
  static Fe FromBytes(std::span<const uint8_t, 32> in);
  static FeBytes ToBytes(const Fe& a);
  // x < 2^51.
  static constexpr Fe Small(uint64_t x) { return Fe{{x, 0, 0, 0, 0}}; }
  static Fe Add(const Fe& a, const Fe& b);
  static Fe Sub(const Fe& a, const Fe& b);
  static Fe Mul(const Fe& a, const Fe& b);
  static Fe Square(const Fe& a);
  // mask ? b : a; `mask` is all ones or zero.
  static Fe Select(const Fe& a, const Fe& b, uint64_t mask);
};
#endif

struct Limbs25 {
  struct Fe {
    uint32_t v[10];
  };
  static Fe FromBytes(std::span<const uint8_t, 32> in);
  static FeBytes ToBytes(const Fe& a);
  // x < 2^51: limbs 0 and 1.
  static constexpr Fe Small(uint64_t x) {
    return Fe{{static_cast<uint32_t>(x & ((uint32_t{1} << 26) - 1)), static_cast<uint32_t>(x >> 26),
               0, 0, 0, 0, 0, 0, 0, 0}};
  }
  static Fe Add(const Fe& a, const Fe& b);
  static Fe Sub(const Fe& a, const Fe& b);
  static Fe Mul(const Fe& a, const Fe& b);
  static Fe Square(const Fe& a);
  static Fe Select(const Fe& a, const Fe& b, uint64_t mask);
};

// What field.h documents, for either form.
namespace forms {

template <class F>
typename F::Fe Neg(const typename F::Fe& a) {
  return F::Sub(F::Small(0), a);
}

template <class F>
typename F::Fe SquareTimes(const typename F::Fe& a, int n) {
  typename F::Fe r = F::Square(a);
  for (int i = 1; i < n; ++i) r = F::Square(r);
  return r;
}

// The addition chain shared by inversion and square roots: returns
// z^(2^250 - 1) and sets z11 = z^11.
template <class F>
typename F::Fe Pow2250Minus1(const typename F::Fe& z, typename F::Fe& z11) {
  using Fe = typename F::Fe;
  const Fe z2 = F::Square(z);
  const Fe z9 = F::Mul(SquareTimes<F>(z2, 2), z);
  z11 = F::Mul(z9, z2);
  const Fe z_5_0 = F::Mul(F::Square(z11), z9);                   // 2^5 - 1
  const Fe z_10_0 = F::Mul(SquareTimes<F>(z_5_0, 5), z_5_0);     // 2^10 - 1
  const Fe z_20_0 = F::Mul(SquareTimes<F>(z_10_0, 10), z_10_0);  // 2^20 - 1
  const Fe z_40_0 = F::Mul(SquareTimes<F>(z_20_0, 20), z_20_0);
  const Fe z_50_0 = F::Mul(SquareTimes<F>(z_40_0, 10), z_10_0);
  const Fe z_100_0 = F::Mul(SquareTimes<F>(z_50_0, 50), z_50_0);
  const Fe z_200_0 = F::Mul(SquareTimes<F>(z_100_0, 100), z_100_0);
  return F::Mul(SquareTimes<F>(z_200_0, 50), z_50_0);  // 2^250 - 1
}

template <class F>
typename F::Fe Invert(const typename F::Fe& a) {
  typename F::Fe z11;
  const typename F::Fe t = Pow2250Minus1<F>(a, z11);
  return F::Mul(SquareTimes<F>(t, 5), z11);  // 2^255 - 32 + 11 = p - 2
}

template <class F>
typename F::Fe Pow22523(const typename F::Fe& a) {
  typename F::Fe z11;
  const typename F::Fe t = Pow2250Minus1<F>(a, z11);
  return F::Mul(SquareTimes<F>(t, 2), a);  // 2^252 - 4 + 1 = (p - 5) / 8
}

template <class F>
uint64_t Equal(const typename F::Fe& a, const typename F::Fe& b) {
  const FeBytes x = F::ToBytes(a), y = F::ToBytes(b);
  uint64_t d = 0;
  for (int i = 0; i < 32; ++i) d |= static_cast<uint64_t>(x[i] ^ y[i]);
  // d is 0..255: d - 1 has its top bit set only for d = 0.
  return 0 - ((d - 1) >> 63);
}

template <class F>
uint64_t IsNegative(const typename F::Fe& a) {
  return 0 - static_cast<uint64_t>(F::ToBytes(a)[0] & 1);
}

template <class F>
typename F::Fe CondNeg(const typename F::Fe& a, uint64_t mask) {
  return F::Select(a, Neg<F>(a), mask);
}

template <class F>
const typename F::Fe& SqrtM1() {
  // Little-endian encoding of the even square root of -1.
  static constexpr uint8_t kBytes[32] = {0xb0, 0xa0, 0x0e, 0x4a, 0x27, 0x1b, 0xee, 0xc4,
                                         0x78, 0xe4, 0x2f, 0xad, 0x06, 0x18, 0x43, 0x2f,
                                         0xa7, 0xd7, 0xfb, 0x3d, 0x99, 0x00, 0x4d, 0x2b,
                                         0x0b, 0xdf, 0xc1, 0x4f, 0x80, 0x24, 0x83, 0x2b};
  static const typename F::Fe kSqrtM1 = F::FromBytes(std::span<const uint8_t, 32>(kBytes));
  return kSqrtM1;
}

template <class F>
struct SqrtRatio {
  typename F::Fe r;
  uint64_t was_square;
};

template <class F>
SqrtRatio<F> SqrtRatioOf(const typename F::Fe& u, const typename F::Fe& v) {
  using Fe = typename F::Fe;
  const Fe& i = SqrtM1<F>();
  const Fe v3 = F::Mul(F::Square(v), v);
  const Fe v7 = F::Mul(F::Square(v3), v);
  Fe r = F::Mul(F::Mul(u, v3), Pow22523<F>(F::Mul(u, v7)));
  const Fe check = F::Mul(v, F::Square(r));
  const Fe neg_u = Neg<F>(u);
  const uint64_t correct = Equal<F>(check, u);
  const uint64_t flipped = Equal<F>(check, neg_u);
  const uint64_t flipped_i = Equal<F>(check, F::Mul(neg_u, i));
  r = F::Select(r, F::Mul(r, i), flipped | flipped_i);
  return SqrtRatio<F>{r, correct | flipped};
}

}  // namespace forms
}  // namespace vp::internal::x25519ell2
