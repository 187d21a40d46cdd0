#include "common/uniformdh/uniformdh.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <random>
#include <vector>

#include "core/format.h"
#include "core/hex.h"

namespace vp::common::uniformdh {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn FromBe(std::span<const uint8_t> b) {
  return Bn(BN_bin2bn(b.data(), int(b.size()), nullptr));
}
Bn Prime() {
  return FromBe(*HexDecode(kModpGroupHex));
}

Bytes192 Draw(std::mt19937_64& rng) {
  Bytes192 b;
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

PublicKey Received(const PublicKey& sent) {
  PublicKey k;
  EXPECT_TRUE(k.SetBytes(*sent.Bytes()));
  return k;
}

// RFC 3526 section 2: p = 2^1536 - 2^1472 - 1 + 2^64 * (floor(2^1406 pi) + 741804),
// with pi from Machin's formula in fixed point (64 guard bits).
TEST(UniformDH, GroupPrimeFollowsRfc3526Formula) {
  constexpr int k_bits = 1406 + 64;
  auto atan_inv = [&](unsigned long x) {
    Bn sum(BN_new()), term(BN_new()), q(BN_new());
    BN_zero(sum.get());
    BN_one(term.get());
    BN_lshift(term.get(), term.get(), k_bits);
    BN_div_word(term.get(), x);
    for (unsigned long k = 0; !BN_is_zero(term.get()); ++k) {
      BN_copy(q.get(), term.get());
      BN_div_word(q.get(), 2 * k + 1);
      if (k % 2 == 0) {
        BN_add(sum.get(), sum.get(), q.get());
      } else {
        BN_sub(sum.get(), sum.get(), q.get());
      }
      BN_div_word(term.get(), x * x);
    }
    return sum;
  };
  Bn a = atan_inv(5), b = atan_inv(239), pi(BN_new());
  BN_mul_word(a.get(), 16);
  BN_mul_word(b.get(), 4);
  BN_sub(pi.get(), a.get(), b.get());
  BN_rshift(pi.get(), pi.get(), 64);  // floor(2^1406 pi)
  BN_add_word(pi.get(), 741804);
  BN_lshift(pi.get(), pi.get(), 64);
  Bn p(BN_new()), t(BN_new());
  BN_set_bit(p.get(), 1536);
  BN_zero(t.get());
  BN_set_bit(t.get(), 1472);
  BN_sub(p.get(), p.get(), t.get());
  BN_sub_word(p.get(), 1);
  BN_add(p.get(), p.get(), pi.get());
  EXPECT_EQ(BN_cmp(p.get(), Prime().get()), 0);
  EXPECT_EQ(kModpGroupHex.size(), 384u);
  EXPECT_TRUE(kModpGroupHex.starts_with("FFFFFFFFFFFFFFFFC90FDAA22168C234"));
  EXPECT_TRUE(kModpGroupHex.ends_with("CA237327FFFFFFFFFFFFFFFF"));
}

// Both sides agree whichever of X and p - X each one sent, and the shared
// secret is the reference g^(xy) mod p.
TEST(UniformDH, BothSidesAgreeWhicheverEncodingWasSent) {
  std::mt19937_64 rng(17);
  BN_CTX* ctx = BN_CTX_new();
  const Bn p = Prime();
  for (int low_a = 0; low_a < 2; ++low_a) {
    for (int low_b = 0; low_b < 2; ++low_b) {
      Bytes192 ra = Draw(rng), rb = Draw(rng);
      ra[191] = static_cast<uint8_t>((ra[191] & 0xfe) | low_a);
      rb[191] = static_cast<uint8_t>((rb[191] & 0xfe) | low_b);
      auto a = GenerateKey(ra);
      auto b = GenerateKey(rb);
      ASSERT_TRUE(a && b);
      auto sa = Handshake(*a, Received(*b));
      auto sb = Handshake(*b, Received(*a));
      ASSERT_TRUE(sa && sb);
      EXPECT_EQ(*sa, *sb);

      Bn g(BN_new()), xy(BN_new()), want(BN_new());
      BN_set_word(g.get(), 2);
      BN_mul(xy.get(), FromBe(a->Exponent()).get(), FromBe(b->Exponent()).get(), ctx);
      BN_mod_exp(want.get(), g.get(), xy.get(), p.get(), ctx);
      EXPECT_EQ(BN_cmp(FromBe(*sa).get(), want.get()), 0);
    }
  }
  BN_CTX_free(ctx);

  // From the system source too.
  auto a = GenerateKey(csrand::Reader());
  auto b = GenerateKey(csrand::Reader());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*Handshake(*a, Received(*b)), *Handshake(*b, Received(*a)));
  EXPECT_EQ(a->Bytes()->size(), kSize);
}

// The low bit of the 192 source bytes is dropped from the exponent and picks
// the encoding: 0 sends X, 1 sends p - X; the value used stays X.
TEST(UniformDH, LowBitChoosesTheEncoding) {
  std::mt19937_64 rng(23);
  BN_CTX* ctx = BN_CTX_new();
  const Bn p = Prime();
  Bytes192 raw = Draw(rng);
  raw[191] |= 1;
  auto odd = GenerateKey(raw);
  raw[191] &= 0xfe;
  auto even = GenerateKey(raw);
  ASSERT_TRUE(odd && even);
  // even exponent: the bytes with bit 0 cleared
  EXPECT_TRUE(std::ranges::equal(odd->Exponent(), raw));
  EXPECT_TRUE(std::ranges::equal(even->Exponent(), raw));
  EXPECT_EQ(odd->Value(), even->Value());
  EXPECT_EQ(*even->Bytes(), even->Value());

  Bn g(BN_new()), x(BN_new());
  BN_set_word(g.get(), 2);
  BN_mod_exp(x.get(), g.get(), FromBe(raw).get(), p.get(), ctx);
  EXPECT_EQ(BN_cmp(FromBe(even->Value()).get(), x.get()), 0);
  Bn sum(BN_new());
  BN_add(sum.get(), FromBe(*odd->Bytes()).get(), x.get());
  EXPECT_EQ(BN_cmp(sum.get(), p.get()), 0);  // odd sends p - X
  BN_CTX_free(ctx);
}

// Values with leading zero bytes are sent and returned left-padded: x = 768
// gives X = 2^768, and so does the secret of x = 768 with a peer value of 2.
TEST(UniformDH, ShortValuesAreLeftPadded) {
  Bytes192 raw{};
  raw[190] = 0x03;  // x = 0x0300 = 768
  auto k = GenerateKey(raw);
  ASSERT_TRUE(k);
  Bytes192 want{};
  want[191 - 768 / 8] = 0x01;
  EXPECT_EQ(*k->Bytes(), want);

  raw[191] = 0x01;  // same exponent, sends p - 2^768
  auto neg = GenerateKey(raw);
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->Value(), want);
  EXPECT_NE(*neg->Bytes(), want);

  Bytes192 two{};
  two[191] = 2;
  PublicKey peer;
  ASSERT_TRUE(peer.SetBytes(two));
  EXPECT_TRUE(std::ranges::equal(Handshake(*k, peer)->Bytes(), want));
}

TEST(UniformDH, Errors) {
  PublicKey k;
  EXPECT_EQ(k.Bytes().error().Message(), "public key is not initialized");
  for (size_t n : {191u, 193u, 0u}) {
    std::vector<uint8_t> b(n);
    auto r = k.SetBytes(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), Sprintf("public key length %d is not %d", n, 192));
  }
  EXPECT_FALSE(k.Bytes());  // a failed SetBytes leaves the key unset
  EXPECT_EQ(GenerateKey(std::vector<uint8_t>(191)).error().Message(),
            "invalid private key size 191");

  const Error read_failed("read failed");
  size_t asked = 0;
  auto r = GenerateKey([&](std::span<uint8_t> buf) -> Result<void> {
    asked = buf.size();
    return Fail(read_failed);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), read_failed);
  EXPECT_EQ(asked, kSize);

  auto own = GenerateKey(csrand::Reader());
  ASSERT_TRUE(own);
  EXPECT_EQ(Handshake(*own, PublicKey{}).error().Message(), "public key is not initialized");
}

}  // namespace
}  // namespace vp::common::uniformdh
