// Arithmetic in the field of integers modulo p = 2^255 - 19.
//
// An element is held in one of the forms of field_forms.h, chosen when the
// program is compiled: five 51-bit limbs where the compiler has 128-bit
// products (64-bit targets), ten 25.5-bit limbs elsewhere (32-bit ARM);
// VP_X25519ELL2_LIMBS25 forces the second anywhere. Every operation runs in
// time independent of the values: there are no branches or table indexes on
// element contents, and choices are made with masks (FeSelect, FeCondNeg).
// Results of FeAdd, FeSub and FeMul are carried, so any result may be fed to
// any operation; only FeToBytes gives the canonical (fully reduced) form.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "internal/x25519ell2/field_forms.h"

namespace vp::internal::x25519ell2 {

#if defined(VP_X25519ELL2_HAVE_LIMBS51) && !defined(VP_X25519ELL2_LIMBS25)
using FieldForm = Limbs51;
#else
using FieldForm = Limbs25;
#endif
using Fe = FieldForm::Fe;

// Reads 32 bytes little-endian, ignoring bit 255. Values in [p, 2^255) are
// accepted and reduced by later operations.
Fe FeFromBytes(std::span<const uint8_t, 32> in);
// The canonical 32-byte little-endian encoding, in [0, p).
FeBytes FeToBytes(const Fe& a);

inline constexpr Fe FeZero() {
  return FieldForm::Small(0);
}
inline constexpr Fe FeOneValue() {
  return FieldForm::Small(1);
}
// A small constant (below 2^51).
inline constexpr Fe FeSmall(uint64_t x) {
  return FieldForm::Small(x);
}

Fe FeAdd(const Fe& a, const Fe& b);
Fe FeSub(const Fe& a, const Fe& b);
Fe FeNeg(const Fe& a);
Fe FeMul(const Fe& a, const Fe& b);
Fe FeSquare(const Fe& a);
// a^(2^n), n >= 1.
Fe FeSquareTimes(const Fe& a, int n);
// 1/a, and 0 for a = 0 (computed as a^(p-2)).
Fe FeInvert(const Fe& a);
// a^((p-5)/8), the core of square roots mod p (p = 5 mod 8).
Fe FePow22523(const Fe& a);

// Masks: all ones for true, zero for false.
uint64_t FeEqual(const Fe& a, const Fe& b);
uint64_t FeIsZero(const Fe& a);
// The low bit of the canonical encoding ("odd", the sign of the element).
uint64_t FeIsNegative(const Fe& a);

// mask ? b : a, without branching. `mask` is all ones or zero.
Fe FeSelect(const Fe& a, const Fe& b, uint64_t mask);
// mask ? -a : a.
Fe FeCondNeg(const Fe& a, uint64_t mask);
// |a|: a or -a, whichever has an even canonical encoding.
Fe FeAbs(const Fe& a);

// The square root of -1 whose encoding is even.
const Fe& FeSqrtM1();

struct SqrtRatioResult {
  Fe r;
  // All ones when u/v is a square (r^2 * v = u); zero when it is not, in
  // which case r^2 * v = sqrt(-1) * u for v != 0. v = 0 counts as a square
  // only for u = 0; r is then 0.
  uint64_t was_square;
};
// A square root of u/v without an inversion: r = (u v^3)(u v^7)^((p-5)/8),
// multiplied by sqrt(-1) where that makes r^2 v = u (or, for a non-square,
// r^2 v = sqrt(-1) u). Which of the two roots is returned is not specified.
SqrtRatioResult FeSqrtRatio(const Fe& u, const Fe& v);

}  // namespace vp::internal::x25519ell2
