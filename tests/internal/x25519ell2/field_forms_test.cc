// Both forms of the field arithmetic, whichever one the build picked: the
// 32-bit-limb form against the slow reference on every host, each form on
// the published X25519 vectors (RFC 7748) through a Montgomery ladder built on
// it, and, where the compiler has 128-bit products, the two forms against
// each other on random inputs.
#include "internal/x25519ell2/field_forms.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string_view>
#include <vector>

#include "internal/x25519ell2/bn_ref.h"

namespace vp::internal::x25519ell2 {
namespace {

using testref::Bn;
using testref::Ref;

FeBytes Hex(std::string_view hex) {
  FeBytes b{};
  for (size_t i = 0; i < b.size(); ++i) {
    b[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return b;
}

FeBytes RandomFormBytes(std::mt19937_64& rng) {
  FeBytes b;
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Limb boundaries of both forms, values around p and 2^255, and random ones.
std::vector<FeBytes> FormCases() {
  std::vector<FeBytes> v;
  auto with = [&](std::initializer_list<std::pair<int, uint8_t>> bytes) {
    FeBytes b{};
    for (auto [i, x] : bytes) b[i] = x;
    v.push_back(b);
  };
  with({});
  with({{0, 1}});
  with({{0, 19}});
  with({{3, 0x04}});             // 2^26
  with({{3, 0x03}, {2, 0xff}});  // just below 2^26
  with({{6, 0x08}});             // 2^51
  with({{9, 0x20}});             // 2^77
  with({{28, 0x40}});            // 2^230
  with({{31, 0x40}});            // 2^254
  FeBytes top;
  top.fill(0xff);
  v.push_back(top);  // bit 255 is ignored: 2^255 - 1 = p + 18
  for (int k : {0, 1, 2}) {
    FeBytes p = top;
    p[31] = 0x7f;
    p[0] = static_cast<uint8_t>(0xed - k);  // p - k
    v.push_back(p);
  }
  std::mt19937_64 rng(5);
  for (int i = 0; i < 10; ++i) v.push_back(RandomFormBytes(rng));
  return v;
}

Bn FormRefValue(const Ref& ref, FeBytes b) {
  b[31] &= 0x7f;
  return ref.FromLe(b);
}

// X25519 by the ladder of RFC 7748, section 5, on the form's arithmetic.
template <class F>
FeBytes Ladder(FeBytes k, const FeBytes& u_bytes) {
  using Fe = typename F::Fe;
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  const Fe x1 = F::FromBytes(u_bytes);
  const Fe a24 = F::Small(121665);
  Fe x2 = F::Small(1), z2 = F::Small(0), x3 = x1, z3 = F::Small(1);
  uint64_t swap = 0;
  auto cswap = [](uint64_t mask, Fe& a, Fe& b) {
    const Fe t = F::Select(a, b, mask);
    b = F::Select(b, a, mask);
    a = t;
  };
  for (int t = 254; t >= 0; --t) {
    const uint64_t bit = 0 - static_cast<uint64_t>((k[t / 8] >> (t % 8)) & 1);
    swap ^= bit;
    cswap(swap, x2, x3);
    cswap(swap, z2, z3);
    swap = bit;
    const Fe a = F::Add(x2, z2), aa = F::Square(a);
    const Fe b = F::Sub(x2, z2), bb = F::Square(b);
    const Fe e = F::Sub(aa, bb);
    const Fe c = F::Add(x3, z3), d = F::Sub(x3, z3);
    const Fe da = F::Mul(d, a), cb = F::Mul(c, b);
    x3 = F::Square(F::Add(da, cb));
    z3 = F::Mul(x1, F::Square(F::Sub(da, cb)));
    x2 = F::Mul(aa, bb);
    z2 = F::Mul(e, F::Add(aa, F::Mul(a24, e)));
  }
  cswap(swap, x2, x3);
  cswap(swap, z2, z3);
  return F::ToBytes(F::Mul(x2, forms::Invert<F>(z2)));
}

template <class F>
void CheckPublishedVectors() {
  // RFC 7748, 5.2: the first test vector, and one and a thousand rounds of
  // k, u <- X25519(k, u), k starting as u = 9.
  EXPECT_EQ(Ladder<F>(Hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                      Hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")),
            Hex("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"));
  FeBytes k{9}, u{9};
  for (int i = 1; i <= 1000; ++i) {
    const FeBytes next = Ladder<F>(k, u);
    u = k;
    k = next;
    if (i == 1) {
      EXPECT_EQ(k, Hex("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
    }
  }
  EXPECT_EQ(k, Hex("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
  // And libsodium's X25519 on random scalars and points.
  std::mt19937_64 rng(17);
  for (int i = 0; i < 20; ++i) {
    const FeBytes s = RandomFormBytes(rng), p = RandomFormBytes(rng);
    FeBytes want;
    if (crypto_scalarmult(want.data(), s.data(), p.data()) != 0) continue;  // low order
    EXPECT_EQ(Ladder<F>(s, p), want) << "round " << i;
  }
}

TEST(X25519FieldForms, Limbs25MatchesReference) {
  using F = Limbs25;
  Ref ref;
  const auto cases = FormCases();
  for (const auto& ab : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&ab - cases.data()));
    const auto a = F::FromBytes(ab);
    const Bn ra = FormRefValue(ref, ab);
    EXPECT_EQ(F::ToBytes(a), ref.ToLe(ra.get()));
    EXPECT_EQ(F::ToBytes(F::Square(a)), ref.ToLe(ref.Mul(ra.get(), ra.get()).get()));
    EXPECT_EQ(F::ToBytes(forms::Invert<F>(a)), ref.ToLe(ref.Inv(ra.get()).get()));
    EXPECT_EQ(F::ToBytes(forms::Neg<F>(a)), ref.ToLe(ref.Sub(ref.Word(0).get(), ra.get()).get()));
    for (const auto& bb : cases) {
      const auto b = F::FromBytes(bb);
      const Bn rb = FormRefValue(ref, bb);
      EXPECT_EQ(F::ToBytes(F::Add(a, b)), ref.ToLe(ref.Add(ra.get(), rb.get()).get()));
      EXPECT_EQ(F::ToBytes(F::Sub(a, b)), ref.ToLe(ref.Sub(ra.get(), rb.get()).get()));
      EXPECT_EQ(F::ToBytes(F::Mul(a, b)), ref.ToLe(ref.Mul(ra.get(), rb.get()).get()));
      EXPECT_EQ(forms::Equal<F>(a, b) != 0, ref.Eq(ra.get(), rb.get()));
    }
  }
  // Chains feed uncarried-looking, carried results back in, where a wrong
  // carry bound would show.
  std::mt19937_64 rng(13);
  auto x = F::FromBytes(RandomFormBytes(rng));
  Bn rx = ref.FromLe(F::ToBytes(x));
  for (int i = 0; i < 2000; ++i) {
    const FeBytes yb = RandomFormBytes(rng);
    const auto y = F::FromBytes(yb);
    const Bn ry = FormRefValue(ref, yb);
    switch (rng() % 3) {
      case 0:
        x = F::Add(F::Add(x, y), x), rx = ref.Add(ref.Add(rx.get(), ry.get()).get(), rx.get());
        break;
      case 1:
        x = F::Sub(x, y), rx = ref.Sub(rx.get(), ry.get());
        break;
      default:
        x = F::Mul(x, y), rx = ref.Mul(rx.get(), ry.get());
    }
    ASSERT_EQ(F::ToBytes(x), ref.ToLe(rx.get())) << "step " << i;
  }
}

TEST(X25519FieldForms, Limbs25PublishedVectors) {
  CheckPublishedVectors<Limbs25>();
}

#if defined(VP_X25519ELL2_HAVE_LIMBS51)
TEST(X25519FieldForms, Limbs51PublishedVectors) {
  CheckPublishedVectors<Limbs51>();
}

TEST(X25519FieldForms, FormsAgreeOnRandomInputs) {
  std::mt19937_64 rng(23);
  auto same = [](const Limbs25::Fe& a, const Limbs51::Fe& b) {
    return Limbs25::ToBytes(a) == Limbs51::ToBytes(b);
  };
  for (int i = 0; i < 500; ++i) {
    const FeBytes ab = RandomFormBytes(rng), bb = RandomFormBytes(rng);
    const auto a25 = Limbs25::FromBytes(ab), b25 = Limbs25::FromBytes(bb);
    const auto a51 = Limbs51::FromBytes(ab), b51 = Limbs51::FromBytes(bb);
    ASSERT_TRUE(same(Limbs25::Mul(a25, b25), Limbs51::Mul(a51, b51))) << i;
    ASSERT_TRUE(same(Limbs25::Sub(a25, b25), Limbs51::Sub(a51, b51))) << i;
    ASSERT_TRUE(same(forms::Invert<Limbs25>(a25), forms::Invert<Limbs51>(a51))) << i;
    const auto r25 = forms::SqrtRatioOf<Limbs25>(a25, b25);
    const auto r51 = forms::SqrtRatioOf<Limbs51>(a51, b51);
    ASSERT_EQ(r25.was_square, r51.was_square) << i;
    ASSERT_TRUE(same(r25.r, r51.r)) << i;
  }
}
#endif

}  // namespace
}  // namespace vp::internal::x25519ell2
