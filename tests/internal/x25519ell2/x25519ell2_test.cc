#include "internal/x25519ell2/x25519ell2.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <random>

#include "crypto/x25519.h"
#include "internal/x25519ell2/bn_ref.h"

namespace vp::internal::x25519ell2 {
namespace {

using Bytes32 = std::array<uint8_t, 32>;
using testref::Bn;
using testref::Ref;

Bytes32 Draw(std::mt19937_64& rng) {
  Bytes32 b;
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// u = (1 + y) / (1 - y) of an Edwards25519 point encoding, by the reference.
Bytes32 EdwardsToU(const Ref& ref, Bytes32 enc) {
  enc[31] &= 0x7f;
  const Bn y = ref.FromLe(enc);
  const Bn one = ref.Word(1);
  return ref.ToLe(
      ref.Mul(ref.Add(one.get(), y.get()).get(), ref.Inv(ref.Sub(one.get(), y.get()).get()).get())
          .get());
}

// [i]T as libsodium's Edwards25519 addition computes it, T encoded as its y
// (x is even).
std::array<Bytes32, 8> LowOrderMultiples() {
  Bytes32 t = FeToBytes(LowOrderPointY());
  std::array<Bytes32, 8> m;
  m[0] = Bytes32{1};
  m[1] = t;
  for (int i = 2; i < 8; ++i) {
    EXPECT_EQ(crypto_core_ed25519_add(m[i].data(), m[i - 1].data(), t.data()), 0);
  }
  return m;
}

bool OnCurve(const Ref& ref, const Bytes32& u) {
  const Bn x = ref.FromLe(u);
  const Bn a = ref.Word(486662);
  const Bn xx = ref.Mul(x.get(), x.get());
  const Bn g = ref.Add(ref.Mul(xx.get(), ref.Add(x.get(), a.get()).get()).get(), x.get());
  return ref.IsSquare(g.get());
}

// bits 0-253 of a representative as a number, and whether it is <= (p-1)/2.
bool InLowerHalf(const Ref& ref, Bytes32 rep) {
  rep[31] &= 0x3f;
  const Bn r = ref.FromLe(rep);
  Bn half(BN_dup(ref.P()));
  BN_rshift1(half.get(), half.get());
  return BN_cmp(r.get(), half.get()) <= 0;
}

TEST(X25519Ell2, LowOrderPointSelectionIsTheMultiplesOfT) {
  ASSERT_EQ(sodium_init() >= 0, true);
  const auto multiples = LowOrderMultiples();
  // T has order exactly 8.
  Bytes32 eight;
  ASSERT_EQ(crypto_core_ed25519_add(eight.data(), multiples[7].data(),
                                    FeToBytes(LowOrderPointY()).data()),
            0);
  EXPECT_EQ(eight, Bytes32{1});
  EXPECT_NE(multiples[4], Bytes32{1});
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const Fe x = SelectLowOrderPoint(LowOrderPointX(), FeSqrtM1(), uint8_t(i));
    const Fe y = SelectLowOrderPoint(LowOrderPointY(), FeOneValue(), uint8_t(i + 2));
    Bytes32 enc = FeToBytes(y);
    enc[31] |= static_cast<uint8_t>((FeIsNegative(x) & 1) << 7);
    EXPECT_EQ(enc, multiples[i]);
    // Only the three low bits count.
    EXPECT_TRUE(FeEqual(x, SelectLowOrderPoint(LowOrderPointX(), FeSqrtM1(), uint8_t(i | 0xf8))));
  }
}

// Many random keys: the representative maps back to the public key, the
// dirty key is the clean point plus [i]T, lies on the curve (not the twist)
// and gives X25519 the same shared secret as the ordinary key; about half of
// all keys have a representative.
TEST(X25519Ell2, KeysRoundTripAndAgreeWithX25519) {
  Ref ref;
  ASSERT_EQ(sodium_init() >= 0, true);
  const auto low_order = LowOrderMultiples();
  std::mt19937_64 rng(2024);
  constexpr int k_keys = 512;
  int with_rep = 0;
  for (int n = 0; n < k_keys; ++n) {
    const Bytes32 priv = Draw(rng);
    const uint8_t tweak = static_cast<uint8_t>(rng());
    SCOPED_TRACE(n);

    const Bytes32 clean = crypto::ScalarBaseMult(priv);
    const Bytes32 dirty = FeToBytes(ScalarBaseMultDirty(priv));
    ASSERT_TRUE(OnCurve(ref, dirty));
    if ((priv[0] & 7) == 0) {
      EXPECT_EQ(dirty, clean);
    } else {
      EXPECT_NE(dirty, clean);
    }
    // Independently: libsodium's [s]B + [i]T, mapped to u by the reference.
    Bytes32 p, sum;
    ASSERT_EQ(crypto_scalarmult_ed25519_base(p.data(), priv.data()), 0);
    ASSERT_EQ(crypto_core_ed25519_add(sum.data(), p.data(), low_order[priv[0] & 7].data()), 0);
    EXPECT_EQ(dirty, EdwardsToU(ref, sum));

    const Bytes32 peer = Draw(rng);
    Bytes32 s1, s2;
    ASSERT_TRUE(crypto::ScalarMult(s1, peer, dirty));
    ASSERT_TRUE(crypto::ScalarMult(s2, peer, clean));
    EXPECT_EQ(s1, s2);

    // The key-pair step folds the inversion into the square root; it must
    // agree with the plain inverse map on the dirty key.
    Bytes32 plain_rep{};
    const bool plain_ok = UToRepresentative(plain_rep, FeFromBytes(dirty), tweak);

    Bytes32 pub{}, rep{};
    const bool ok = ScalarBaseMult(pub, rep, priv, tweak);
    ASSERT_EQ(ok, plain_ok);
    if (!ok) {
      EXPECT_EQ(pub, Bytes32{});  // nothing written
      EXPECT_EQ(rep, Bytes32{});
      continue;
    }
    ++with_rep;
    EXPECT_EQ(pub, dirty);
    EXPECT_EQ(rep, plain_rep);
    EXPECT_EQ(rep[31] & 0xc0, tweak & 0xc0);
    EXPECT_TRUE(InLowerHalf(ref, rep));
    Bytes32 back;
    RepresentativeToPublicKey(back, rep);
    EXPECT_EQ(back, pub);
  }
  EXPECT_GT(with_rep, k_keys * 2 / 5);
  EXPECT_LT(with_rep, k_keys * 3 / 5);
}

// Tweak bit 0 picks the preimage, bits 6 and 7 the filler bits; the forward
// map ignores the filler and the sign of r.
TEST(X25519Ell2, TweakBits) {
  Ref ref;
  std::mt19937_64 rng(99);
  const Bn a = ref.Word(486662);
  const Bn two = ref.Word(2);
  int checked = 0;
  for (int n = 0; n < 64 && checked < 16; ++n) {
    const Bytes32 priv = Draw(rng);
    Bytes32 pub, rep0, rep_other;
    if (!ScalarBaseMult(pub, rep0, priv, 0)) continue;
    ++checked;
    // Bits 1-5 are unused; bits 6 and 7 only set the top bits.
    ASSERT_TRUE(ScalarBaseMult(pub, rep_other, priv, 0x3e));
    EXPECT_EQ(rep_other, rep0);
    ASSERT_TRUE(ScalarBaseMult(pub, rep_other, priv, 0xc0));
    Bytes32 expect = rep0;
    expect[31] |= 0xc0;
    EXPECT_EQ(rep_other, expect);
    ASSERT_TRUE(ScalarBaseMult(pub, rep_other, priv, 0x40));
    expect[31] = rep0[31] | 0x40;
    EXPECT_EQ(rep_other, expect);

    // r^2 = -u / (2(u + A)) for bit 0 clear, -(u + A) / (2u) for bit 0 set.
    Bytes32 rep1;
    ASSERT_TRUE(ScalarBaseMult(pub, rep1, priv, 1));
    EXPECT_NE(rep1, rep0);
    const Bn u = ref.FromLe(pub);
    const Bn u_a = ref.Add(u.get(), a.get());
    const Bn r0 = ref.FromLe(rep0), r1 = ref.FromLe(rep1);
    // r^2 * 2(u + A) = -u and r^2 * 2u = -(u + A).
    EXPECT_TRUE(ref.Eq(
        ref.Mul(ref.Mul(r0.get(), r0.get()).get(), ref.Mul(two.get(), u_a.get()).get()).get(),
        ref.Sub(ref.Word(0).get(), u.get()).get()));
    EXPECT_TRUE(
        ref.Eq(ref.Mul(ref.Mul(r1.get(), r1.get()).get(), ref.Mul(two.get(), u.get()).get()).get(),
               ref.Sub(ref.Word(0).get(), u_a.get()).get()));

    for (const Bytes32& rep : {rep0, rep1}) {
      Bytes32 back, variant = rep;
      RepresentativeToPublicKey(back, rep);
      EXPECT_EQ(back, pub);
      variant[31] ^= 0xc0;
      RepresentativeToPublicKey(back, variant);
      EXPECT_EQ(back, pub);
      // The map depends on r^2 only: -r gives the same point.
      variant[31] &= 0x3f;
      EXPECT_EQ(FeToBytes(MontgomeryFlavor(FeNeg(FeFromBytes(variant))).u), pub);
    }
  }
  EXPECT_EQ(checked, 16);
}

// The forward map against the textbook formula, evaluated slowly.
TEST(X25519Ell2, ForwardMapMatchesReference) {
  Ref ref;
  std::mt19937_64 rng(5);
  const Bn a = ref.Word(486662);
  const Bn neg_a = ref.Sub(ref.Word(0).get(), a.get());
  auto expected = [&](Bytes32 rep) {
    rep[31] &= 0x3f;
    const Bn r = ref.FromLe(rep);
    const Bn den = ref.Add(ref.Word(1).get(),
                           ref.Mul(ref.Word(2).get(), ref.Mul(r.get(), r.get()).get()).get());
    const Bn w = ref.Mul(neg_a.get(), ref.Inv(den.get()).get());
    const Bn ww = ref.Mul(w.get(), w.get());
    const Bn g = ref.Add(ref.Mul(ww.get(), ref.Add(w.get(), a.get()).get()).get(), w.get());
    return ref.IsSquare(g.get()) ? ref.ToLe(w.get())
                                 : ref.ToLe(ref.Sub(neg_a.get(), w.get()).get());
  };
  std::vector<Bytes32> reps = {Bytes32{}, Bytes32{1}};
  Bytes32 ff;
  ff.fill(0xff);
  reps.push_back(ff);
  for (int n = 0; n < 200; ++n) reps.push_back(Draw(rng));
  for (const auto& rep : reps) {
    Bytes32 pub;
    RepresentativeToPublicKey(pub, rep);
    EXPECT_EQ(pub, expected(rep));
    EXPECT_TRUE(OnCurve(ref, pub));
    Bytes32 r = rep;
    r[31] &= 0x3f;
    const MontgomeryPoint mp = MontgomeryFlavor(FeFromBytes(r));
    EXPECT_EQ(FeToBytes(mp.u), pub);
    const Fe g = FeAdd(FeMul(FeSquare(mp.u), FeAdd(mp.u, CurveA())), mp.u);
    EXPECT_TRUE(FeEqual(FeSquare(mp.v), g));
  }
}

TEST(X25519Ell2, EdgeCases) {
  // The all-zero representative stands for the all-zero key.
  Bytes32 pub;
  RepresentativeToPublicKey(pub, Bytes32{});
  EXPECT_EQ(pub, Bytes32{});
  // All-ones is accepted: the top bits are cleared first.
  Bytes32 ff, ff3f;
  ff.fill(0xff);
  ff3f = ff;
  ff3f[31] = 0x3f;
  Bytes32 a, b;
  RepresentativeToPublicKey(a, ff);
  RepresentativeToPublicKey(b, ff3f);
  EXPECT_EQ(a, b);
  // The few 254-bit values above (p-1)/2, 2^254 - k for k = 1..9, give the
  // same key as p - r = 2^254 - 19 + k.
  for (int k = 1; k <= 9; ++k) {
    Bytes32 high = ff3f, low = ff3f;
    high[0] = static_cast<uint8_t>(0x100 - k);
    low[0] = static_cast<uint8_t>(0x100 - 19 + k);
    RepresentativeToPublicKey(a, high);
    RepresentativeToPublicKey(b, low);
    EXPECT_EQ(a, b) << k;
  }
  // u = 0 and u = -A have no representative, whatever the tweak.
  Bytes32 rep{};
  for (uint8_t tweak : {0x00, 0x01, 0xff}) {
    EXPECT_FALSE(UToRepresentative(rep, FeZero(), tweak));
    EXPECT_FALSE(UToRepresentative(rep, FeNeg(CurveA()), tweak));
  }
  EXPECT_EQ(rep, Bytes32{});
}

}  // namespace
}  // namespace vp::internal::x25519ell2
