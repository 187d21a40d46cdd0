#include "internal/x25519ell2/field.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "internal/x25519ell2/bn_ref.h"

namespace vp::internal::x25519ell2 {
namespace {

using testref::Bn;
using testref::Ref;

// Takes (index, value) pairs and leaves the other bytes zero: {6, 0x08} is 8 * 2^48 = 2^51.
FeBytes Le(std::initializer_list<std::pair<int, uint8_t>> bytes) {
  FeBytes b{};
  for (auto [i, v] : bytes) b[i] = v;
  return b;
}

FeBytes AllBytes(uint8_t v) {
  FeBytes b;
  b.fill(v);
  return b;
}

// p - k and 2^255 - k as little-endian bytes (k < 256).
FeBytes PMinus(int k) {
  FeBytes b = AllBytes(0xff);
  b[31] = 0x7f;
  // The low byte of p is 0xed, so subtracting 0 to 2, as the callers do, changes only that byte.
  b[0] = static_cast<uint8_t>(0xed - k);
  return b;
}

FeBytes Pow2Minus255(int k) {
  FeBytes b = AllBytes(0xff);
  b[31] = 0x7f;
  // k must be at least 1, since 0x100 would be cut to 0. For k = 18 the byte is 0xee, which makes
  // the value p + 1.
  b[0] = static_cast<uint8_t>(0x100 - k);
  return b;
}

FeBytes RandomBytes(std::mt19937_64& rng) {
  FeBytes b;
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Small and boundary values, including non-canonical encodings in [p, 2^255)
// and limb boundaries, plus random ones.
std::vector<FeBytes> Cases() {
  std::vector<FeBytes> v = {
      FeBytes{},
      Le({{0, 1}}),
      Le({{0, 2}}),
      Le({{0, 19}}),
      Le({{0, 9}}),
      PMinus(1),
      PMinus(2),
      PMinus(0),  // p itself
      Pow2Minus255(18),
      Pow2Minus255(1),
      Le({{31, 0x40}}),                                                                   // 2^254
      Le({{6, 0x08}}),                                                                    // 2^51
      Le({{0, 0xff}, {1, 0xff}, {2, 0xff}, {3, 0xff}, {4, 0xff}, {5, 0xff}, {6, 0x07}}),  // 2^51-1
      Le({{12, 0x40}}),                                                                   // 2^102
      AllBytes(0xff),  // bit 255 must be ignored
  };
  // The 15 fixed values take indexes 0 to 14 and the random ones 15 to 26. The random bytes may
  // have bit 255 set too.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 12; ++i) v.push_back(RandomBytes(rng));
  return v;
}

// The value the field code should see: bit 255 cleared.
Bn RefValue(const Ref& ref, FeBytes b) {
  // The array is a by-value copy, so the caller's bytes keep their top bit. The result can still
  // lie in [p, 2^255); the reference reduces it later.
  b[31] &= 0x7f;
  return ref.FromLe(b);
}

TEST(X25519Field, MatchesSlowReferenceOnTable) {
  Ref ref;
  const auto cases = Cases();
  for (const auto& ab : cases) {
    const Fe a = FeFromBytes(ab);
    const Bn ra = RefValue(ref, ab);
    SCOPED_TRACE(::testing::Message() << "case " << (&ab - cases.data()));
    EXPECT_EQ(FeToBytes(a), ref.ToLe(ra.get()));
    EXPECT_EQ(FeToBytes(FeSquare(a)), ref.ToLe(ref.Mul(ra.get(), ra.get()).get()));
    EXPECT_EQ(FeToBytes(FeInvert(a)), ref.ToLe(ref.Inv(ra.get()).get()));
    EXPECT_EQ(FeToBytes(FeNeg(a)), ref.ToLe(ref.Sub(ref.Word(0).get(), ra.get()).get()));
    EXPECT_EQ(FeIsNegative(a) & 1, uint64_t(ref.ToLe(ra.get())[0] & 1));
    EXPECT_EQ(FeIsZero(a) != 0, BN_is_zero(ref.Mod(ra.get()).get()) == 1);
    for (const auto& bb : cases) {
      const Fe b = FeFromBytes(bb);
      const Bn rb = RefValue(ref, bb);
      EXPECT_EQ(FeToBytes(FeAdd(a, b)), ref.ToLe(ref.Add(ra.get(), rb.get()).get()));
      EXPECT_EQ(FeToBytes(FeSub(a, b)), ref.ToLe(ref.Sub(ra.get(), rb.get()).get()));
      EXPECT_EQ(FeToBytes(FeMul(a, b)), ref.ToLe(ref.Mul(ra.get(), rb.get()).get()));
      EXPECT_EQ(FeEqual(a, b) != 0, ref.Eq(ra.get(), rb.get()));
    }
  }
}

// Long chains feed uncanonical, carried results back in, where a wrong
// carry bound would show.
TEST(X25519Field, LongChainsMatchReference) {
  Ref ref;
  std::mt19937_64 rng(11);
  Fe x = FeFromBytes(RandomBytes(rng));
  // Starting from the encoded x keeps both sides on the same value without clearing bit 255 here.
  Bn rx = ref.FromLe(FeToBytes(x));
  for (int i = 0; i < 3000; ++i) {
    // Steps 0, 7, 14 and so on use p, p - 1 or p - 2, and the rest use random bytes.
    const FeBytes yb = i % 7 == 0 ? PMinus(int(rng() % 3)) : RandomBytes(rng);
    const Fe y = FeFromBytes(yb);
    const Bn ry = RefValue(ref, yb);
    switch (rng() % 4) {
      case 0:
        x = FeAdd(x, y), rx = ref.Add(rx.get(), ry.get());
        break;
      case 1:
        x = FeSub(x, y), rx = ref.Sub(rx.get(), ry.get());
        break;
      case 2:
        x = FeMul(x, y), rx = ref.Mul(rx.get(), ry.get());
        break;
      default:
        // Computes (2x)^2, passing the sum straight to FeSquare with no trip through bytes.
        x = FeSquare(FeAdd(x, x)),
        rx = ref.Mul(ref.Add(rx.get(), rx.get()).get(), ref.Add(rx.get(), rx.get()).get());
    }
    // Encoding is only for the comparison; x goes on in its internal form. The test stops at the
    // first mismatch, since later steps would build on the wrong value.
    ASSERT_EQ(FeToBytes(x), ref.ToLe(rx.get())) << "step " << i;
  }
}

TEST(X25519Field, KnownValues) {
  // sqrt(-1), even: its square is p - 1.
  const Fe i = FeSqrtM1();
  EXPECT_EQ(FeToBytes(FeSquare(i)), PMinus(1));
  EXPECT_EQ(FeIsNegative(i), 0u);
  // 1/2 = (p + 1) / 2 = 2^254 - 9.
  FeBytes half = AllBytes(0xff);
  // The low byte is 0x100 - 9 = 0xf7. Doubling 2^254 - 9 gives 2^255 - 18 = p + 1, which is 1 mod
  // p.
  half[0] = 0xf7;
  half[31] = 0x3f;
  EXPECT_EQ(FeToBytes(FeInvert(FeSmall(2))), half);
  EXPECT_EQ(FeToBytes(FeInvert(FeZero())), FeBytes{});
  // 2^255 - 1 = p + 18.
  EXPECT_EQ(FeToBytes(FeFromBytes(Pow2Minus255(1))), Le({{0, 18}}));
}

TEST(X25519Field, SqrtRatioAgreesWithEulersCriterion) {
  Ref ref;
  std::mt19937_64 rng(3);
  const Fe i = FeSqrtM1();
  int squares = 0;
  for (int n = 0; n < 200; ++n) {
    const Fe u = FeFromBytes(RandomBytes(rng));
    const Fe v = FeFromBytes(RandomBytes(rng));
    const SqrtRatioResult s = FeSqrtRatio(u, v);
    const Bn ratio =
        ref.Mul(ref.FromLe(FeToBytes(u)).get(), ref.Inv(ref.FromLe(FeToBytes(v)).get()).get());
    const bool square = ref.IsSquare(ratio.get());
    ASSERT_EQ(s.was_square != 0, square);
    // The flag must be a full mask, all zeros or all ones, so a plain 1 fails here.
    ASSERT_TRUE(s.was_square == 0 || s.was_square == ~uint64_t{0});
    // For a square ratio r^2 * v = u. Otherwise r is a root of i * u / v, which exists because i
    // is itself a non-square and the product of two non-squares is a square.
    const Fe check = FeMul(FeSquare(s.r), v);
    EXPECT_TRUE(FeEqual(check, square ? u : FeMul(i, u)));
    squares += square;
  }
  // Half of the nonzero field elements are squares, so about 100 of 200 are expected. The wide
  // band also shows that both outcomes were exercised.
  EXPECT_GT(squares, 60);
  EXPECT_LT(squares, 140);

  // u = 0 is a square with root 0; v = 0 with u != 0 is not.
  auto zero = FeSqrtRatio(FeZero(), FeSmall(5));
  EXPECT_TRUE(zero.was_square);
  EXPECT_TRUE(FeIsZero(zero.r));
  EXPECT_FALSE(FeSqrtRatio(FeSmall(1), FeZero()).was_square);
  EXPECT_TRUE(FeSqrtRatio(FeZero(), FeZero()).was_square);
  // -1 is a square (p = 1 mod 4), 2 is not (p = 5 mod 8).
  EXPECT_TRUE(FeSqrtRatio(FeNeg(FeSmall(1)), FeSmall(1)).was_square);
  EXPECT_FALSE(FeSqrtRatio(FeSmall(2), FeSmall(1)).was_square);
}

TEST(X25519Field, SelectionsByMask) {
  const Fe a = FeSmall(3), b = FeSmall(5);
  EXPECT_TRUE(FeEqual(FeSelect(a, b, 0), a));
  EXPECT_TRUE(FeEqual(FeSelect(a, b, ~uint64_t{0}), b));
  EXPECT_TRUE(FeEqual(FeCondNeg(a, ~uint64_t{0}), FeNeg(a)));
  EXPECT_TRUE(FeEqual(FeCondNeg(a, 0), a));
  // |x| is whichever of x, -x is even: p - 3 is even, 4 is.
  EXPECT_TRUE(FeEqual(FeAbs(FeNeg(a)), FeNeg(a)));
  EXPECT_TRUE(FeEqual(FeAbs(a), FeNeg(a)));
  EXPECT_TRUE(FeEqual(FeAbs(FeSmall(4)), FeSmall(4)));
}

}  // namespace
}  // namespace vp::internal::x25519ell2
