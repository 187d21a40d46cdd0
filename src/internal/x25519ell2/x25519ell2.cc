#include "internal/x25519ell2/x25519ell2.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "core/error.h"
#include "crypto/sodium.h"

namespace vp::internal::x25519ell2 {

namespace {

constexpr uint64_t kCurveA = 486662;

// A constant given as its 32-byte little-endian encoding in hex; it must be
// the canonical encoding of a field element.
Fe ConstantFromHex(std::string_view hex) {
  auto fail = [&](std::string_view why) {
    Panic(std::string("internal/x25519ell2: failed to deserialize constant: ") + std::string(why));
  };
  if (hex.size() != 64) fail("invalid length");
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < 32; ++i) {
    int v = 0;
    for (char c : hex.substr(2 * i, 2)) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) fail("invalid hex digit");
      v = v * 16 + d;
    }
    b[i] = static_cast<uint8_t>(v);
  }
  const Fe fe = FeFromBytes(b);
  if (FeToBytes(fe) != b) fail("non-canonical field element");
  return fe;
}

uint64_t MaskFromBit(uint64_t bit) {
  return 0 - (bit & 1);
}

struct Constants {
  Fe one = FeOneValue();
  Fe neg_two = FeNeg(FeSmall(2));
  Fe a = FeSmall(kCurveA);
  Fe neg_a = FeNeg(FeSmall(kCurveA));
  Fe a_squared = FeSquare(FeSmall(kCurveA));
  Fe lop_x = ConstantFromHex("4ad145c54646a1de38e2e513703c195cbb4ade38329933e9284a3906a0b9d51f");
  Fe lop_y = ConstantFromHex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
  // Edwards25519: -x^2 + y^2 = 1 + d x^2 y^2, d = -121665/121666.
  Fe d = FeMul(FeNeg(FeSmall(121665)), FeInvert(FeSmall(121666)));
  Fe d2 = FeAdd(d, d);

  Constants() {
    // T must lie on the curve, or every dirty key would be wrong.
    const Fe x2 = FeSquare(lop_x), y2 = FeSquare(lop_y);
    const Fe lhs = FeSub(y2, x2);
    const Fe rhs = FeAdd(one, FeMul(d, FeMul(x2, y2)));
    if (!FeEqual(lhs, rhs)) {
      Panic("interal/x25519ell2: failed to create edwards point from x, y: not on the curve");
    }
  }
};

const Constants& K() {
  static const Constants kK;
  return kK;
}

// u of the Montgomery point for an Elligator 2 input r, with one
// exponentiation. With d = 1 + 2r^2 the candidate is w = -A/d and
// w^3 + A w^2 + w = q / d^4 for q = -A d (d^2 - A^2 d + A^2), so the square
// test is on q. q is never zero: d != 0 because -1/2 is not a square, and
// d^2 - A^2 d + A^2 has no root because A^2 - 4 is not a square. One
// inverse square root x of q d^2 gives both answers: x^2 q d^2 is 1 when q
// is a square and sqrt(-1) otherwise, so 1/d = x^2 q d times 1 or -sqrt(-1).
Fe MontgomeryU(const Fe& r) {
  const Constants& k = K();
  const Fe d = FeAdd(k.one, FeAdd(FeSquare(r), FeSquare(r)));
  const Fe dd = FeSquare(d);
  const Fe q = FeMul(FeMul(k.neg_a, d), FeAdd(FeSub(dd, FeMul(k.a_squared, d)), k.a_squared));
  const SqrtRatioResult x = FeSqrtRatio(k.one, FeMul(q, dd));
  const Fe correction = FeSelect(FeNeg(FeSqrtM1()), k.one, x.was_square);
  const Fe inv_d = FeMul(FeMul(FeSquare(x.r), FeMul(q, d)), correction);
  const Fe w = FeMul(k.neg_a, inv_d);
  return FeSelect(FeSub(k.neg_a, w), w, x.was_square);
}

}  // namespace

const Fe& LowOrderPointX() {
  return K().lop_x;
}
const Fe& LowOrderPointY() {
  return K().lop_y;
}
const Fe& CurveA() {
  return K().a;
}

Fe SelectLowOrderPoint(const Fe& x, const Fe& k, uint8_t cofactor) {
  Fe out = FeZero();
  out = FeSelect(out, k, MaskFromBit(cofactor >> 1));
  out = FeSelect(out, x, MaskFromBit(cofactor));
  return FeCondNeg(out, MaskFromBit(cofactor >> 2));
}

namespace {

// u of the dirty point as a fraction num/den, so that callers can fold the
// inversion into other work.
struct ProjectiveU {
  Fe num, den;
};

ProjectiveU DirtyU(std::span<const uint8_t, 32> private_key) {
  const Constants& k = K();
  crypto::detail::EnsureSodium();

  // Clamp as X25519 does, then reduce mod the group order (the base point
  // has that order, so the point is unchanged).
  uint8_t wide[64] = {};
  std::memcpy(wide, private_key.data(), 32);
  wide[0] &= 248;
  wide[31] &= 127;
  wide[31] |= 64;
  uint8_t s[32];
  crypto_core_ed25519_scalar_reduce(s, wide);

  // P = [s]B. A clamped scalar is a multiple of 8 below 8 times the group
  // order, so it is never 0 mod the order and P is never the identity.
  uint8_t enc[32];
  if (crypto_scalarmult_ed25519_base_noclamp(enc, s) != 0) {
    Panic("internal/x25519ell2: failed to deserialize scalar: scalar is zero modulo the order");
  }
  sodium_memzero(wide, sizeof wide);
  sodium_memzero(s, sizeof s);

  // Decode P: x^2 = (y^2 - 1) / (d y^2 + 1), sign of x from bit 255.
  const Fe y1 = FeFromBytes(std::span<const uint8_t, 32>(enc));
  const uint64_t x_sign = MaskFromBit(enc[31] >> 7);
  sodium_memzero(enc, sizeof enc);
  const Fe yy = FeSquare(y1);
  const SqrtRatioResult xr = FeSqrtRatio(FeSub(yy, k.one), FeAdd(FeMul(k.d, yy), k.one));
  const Fe x1 = FeCondNeg(xr.r, FeIsNegative(xr.r) ^ x_sign);

  // [i]T for the three bits that clamping discarded.
  const uint8_t i = private_key[0];
  const Fe x2 = SelectLowOrderPoint(k.lop_x, FeSqrtM1(), i);
  const Fe y2 = SelectLowOrderPoint(k.lop_y, k.one, static_cast<uint8_t>(i + 2));

  // P + [i]T with the unified extended-coordinate addition (both inputs
  // have Z = 1). Its y = Y3/Z3 reduces to h/f, and the denominator
  // 1 - d x1 x2 y1 y2 of the complete formula never vanishes.
  const Fe a = FeMul(FeSub(y1, x1), FeSub(y2, x2));
  const Fe b = FeMul(FeAdd(y1, x1), FeAdd(y2, x2));
  const Fe c = FeMul(FeMul(k.d2, FeMul(x1, y1)), FeMul(x2, y2));
  const Fe f = FeSub(FeSmall(2), c);
  const Fe h = FeAdd(b, a);

  // u = (1 + y) / (1 - y) = (f + h) / (f - h).
  return ProjectiveU{FeAdd(f, h), FeSub(f, h)};
}

// The representative of u for a square root s of 1/t, t = -2u(u + A).
void EncodeRepresentative(std::span<uint8_t, 32> representative, const Fe& u, const Fe& s,
                          uint8_t tweak) {
  const Fe n = FeSelect(u, FeAdd(u, K().a), MaskFromBit(tweak));
  Fe r = FeMul(n, s);
  // Keep r in [0, (p-1)/2]: r is above (p-1)/2 exactly when 2r mod p is odd.
  r = FeCondNeg(r, FeIsNegative(FeAdd(r, r)));
  FeBytes out = FeToBytes(r);
  out[31] |= tweak & 0xC0;
  std::memcpy(representative.data(), out.data(), out.size());
}

}  // namespace

Fe ScalarBaseMultDirty(std::span<const uint8_t, 32> private_key) {
  const ProjectiveU u = DirtyU(private_key);
  return FeMul(u.num, FeInvert(u.den));
}

bool UToRepresentative(std::span<uint8_t, 32> representative, const Fe& u, uint8_t tweak) {
  const Constants& k = K();
  const Fe t = FeMul(FeMul(k.neg_two, u), FeAdd(u, k.a));
  const SqrtRatioResult s = FeSqrtRatio(k.one, t);
  if (!s.was_square) return false;  // the candidate key is discarded
  EncodeRepresentative(representative, u, s.r, tweak);
  return true;
}

bool ScalarBaseMult(std::span<uint8_t, 32> public_key, std::span<uint8_t, 32> representative,
                    std::span<const uint8_t, 32> private_key, uint8_t tweak) {
  // The inverse map on u = N/D with a single exponentiation: t = c / D^2
  // for c = -2N(N + AD), and w = 1/sqrt(c D^2) gives both 1/D = w^2 c D and
  // a root of 1/t, s = w D^2. c D^2 is a square exactly when 1/t is a
  // non-zero square.
  const Constants& k = K();
  const ProjectiveU pu = DirtyU(private_key);
  const Fe c = FeMul(FeMul(k.neg_two, pu.num), FeAdd(pu.num, FeMul(k.a, pu.den)));
  const Fe dd = FeSquare(pu.den);
  const SqrtRatioResult w = FeSqrtRatio(k.one, FeMul(c, dd));
  if (!w.was_square) return false;  // the candidate key is discarded
  const Fe ww = FeSquare(w.r);
  const Fe u = FeMul(pu.num, FeMul(FeMul(ww, c), pu.den));
  EncodeRepresentative(representative, u, FeMul(w.r, dd), tweak);
  const FeBytes pub = FeToBytes(u);
  std::memcpy(public_key.data(), pub.data(), pub.size());
  return true;
}

MontgomeryPoint MontgomeryFlavor(const Fe& r) {
  const Constants& k = K();
  const Fe u = MontgomeryU(r);
  const Fe uu = FeSquare(u);
  const Fe g = FeAdd(FeMul(uu, FeAdd(u, k.a)), u);  // u^3 + A u^2 + u
  return MontgomeryPoint{u, FeAbs(FeSqrtRatio(g, k.one).r)};
}

void RepresentativeToPublicKey(std::span<uint8_t, 32> public_key,
                               std::span<const uint8_t, 32> representative) {
  std::array<uint8_t, 32> r;
  std::memcpy(r.data(), representative.data(), r.size());
  r[31] &= 0x3F;  // bits 254 and 255 are filler; r < 2^254 < p
  const FeBytes pub = FeToBytes(MontgomeryU(FeFromBytes(r)));
  std::memcpy(public_key.data(), pub.data(), pub.size());
}

}  // namespace vp::internal::x25519ell2
