/*
 * Binds the field functions to the limb form chosen at compile time. Basic limb operations go to
 * FieldForm's own static functions, and the derived ones, such as inversion and square roots, to
 * templates in `forms` instantiated for it.
 */
#include "internal/x25519ell2/field.h"

namespace vp::internal::x25519ell2 {

Fe FeFromBytes(std::span<const uint8_t, 32> in) {
  return FieldForm::FromBytes(in);
}

FeBytes FeToBytes(const Fe& a) {
  return FieldForm::ToBytes(a);
}

Fe FeAdd(const Fe& a, const Fe& b) {
  return FieldForm::Add(a, b);
}

Fe FeSub(const Fe& a, const Fe& b) {
  return FieldForm::Sub(a, b);
}

Fe FeNeg(const Fe& a) {
  return forms::Neg<FieldForm>(a);
}

Fe FeMul(const Fe& a, const Fe& b) {
  return FieldForm::Mul(a, b);
}

Fe FeSquare(const Fe& a) {
  return FieldForm::Square(a);
}

Fe FeSquareTimes(const Fe& a, int n) {
  return forms::SquareTimes<FieldForm>(a, n);
}

Fe FeInvert(const Fe& a) {
  return forms::Invert<FieldForm>(a);
}

Fe FePow22523(const Fe& a) {
  return forms::Pow22523<FieldForm>(a);
}

uint64_t FeEqual(const Fe& a, const Fe& b) {
  return forms::Equal<FieldForm>(a, b);
}

uint64_t FeIsZero(const Fe& a) {
  return FeEqual(a, FeZero());
}

uint64_t FeIsNegative(const Fe& a) {
  return forms::IsNegative<FieldForm>(a);
}

Fe FeSelect(const Fe& a, const Fe& b, uint64_t mask) {
  return FieldForm::Select(a, b, mask);
}

Fe FeCondNeg(const Fe& a, uint64_t mask) {
  return forms::CondNeg<FieldForm>(a, mask);
}

// p is odd, so a nonzero a and p - a have opposite parity and exactly one is even. For a = 1 the
// mask is all ones and the result is p - 1; 2 and 0 stay as they are.
Fe FeAbs(const Fe& a) {
  return FeCondNeg(a, FeIsNegative(a));
}

const Fe& FeSqrtM1() {
  return forms::SqrtM1<FieldForm>();
}

SqrtRatioResult FeSqrtRatio(const Fe& u, const Fe& v) {
  const auto s = forms::SqrtRatioOf<FieldForm>(u, v);
  return SqrtRatioResult{s.r, s.was_square};
}

}  // namespace vp::internal::x25519ell2
