// A slow, independent reference for arithmetic mod 2^255 - 19, built on
// OpenSSL's BIGNUM, for checking the field code and the maps.
#pragma once

#include <openssl/bn.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vp::internal::x25519ell2::testref {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Results come back as fresh Bn values and operands are left untouched, so calls can be nested,
// with temporaries freed at the end of the full expression. The const methods still write to the
// one shared BN_CTX, so an instance must not be used by two threads at once.
class Ref {
 public:
  Ref() : ctx_(BN_CTX_new()) {
    // Setting bit 255 of a fresh zero gives 2^255, and taking 19 away leaves p.
    p_ = New();
    BN_set_bit(p_.get(), 255);
    BN_sub_word(p_.get(), 19);
  }
  ~Ref() { BN_CTX_free(ctx_); }
  // A copy would free the same ctx_ twice.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  const BIGNUM* P() const { return p_.get(); }

  Bn New() const { return Bn(BN_new()); }
  Bn Word(uint64_t w) const {
    Bn b = New();
    BN_set_word(b.get(), w);
    return b;
  }
  // 32 bytes little-endian, all 256 bits, not reduced.
  Bn FromLe(std::span<const uint8_t> b) const {
    return Bn(BN_lebin2bn(b.data(), int(b.size()), nullptr));
  }
  // Reduced mod p, as 32 bytes little-endian.
  std::array<uint8_t, 32> ToLe(const BIGNUM* a) const {
    // The reduced value is below 2^255, so it fits in 32 bytes, and short values are padded with
    // zero bytes at the top.
    Bn r = Mod(a);
    std::array<uint8_t, 32> out{};
    BN_bn2lebinpad(r.get(), out.data(), int(out.size()));
    return out;
  }
  Bn Mod(const BIGNUM* a) const {
    Bn r = New();
    // BN_nnmod lands in [0, p) even for a negative input, where BN_mod would keep the sign.
    BN_nnmod(r.get(), a, p_.get(), ctx_);
    return r;
  }
  Bn Add(const BIGNUM* a, const BIGNUM* b) const {
    Bn r = New();
    BN_mod_add(r.get(), a, b, p_.get(), ctx_);
    return r;
  }
  Bn Sub(const BIGNUM* a, const BIGNUM* b) const {
    Bn r = New();
    BN_mod_sub(r.get(), a, b, p_.get(), ctx_);
    return r;
  }
  Bn Mul(const BIGNUM* a, const BIGNUM* b) const {
    Bn r = New();
    BN_mod_mul(r.get(), a, b, p_.get(), ctx_);
    return r;
  }
  Bn Exp(const BIGNUM* a, const BIGNUM* e) const {
    Bn r = New();
    BN_mod_exp(r.get(), a, e, p_.get(), ctx_);
    return r;
  }
  // a^(p-2): the inverse, and 0 for 0.
  Bn Inv(const BIGNUM* a) const {
    // The exponent is built in a copy because p_ stays the modulus.
    Bn e = Bn(BN_dup(p_.get()));
    BN_sub_word(e.get(), 2);
    return Exp(a, e.get());
  }
  // Euler's criterion: true for squares, including 0.
  bool IsSquare(const BIGNUM* a) const {
    Bn e = Bn(BN_dup(p_.get()));
    BN_sub_word(e.get(), 1);
    // p - 1 is even, so the shift gives exactly (p-1)/2. A non-square such as 2 yields p - 1 and
    // so returns false.
    BN_rshift1(e.get(), e.get());
    Bn r = Exp(a, e.get());
    return BN_is_zero(r.get()) || BN_is_one(r.get());
  }
  // Both sides are reduced first, so 3 and p + 3 compare equal.
  bool Eq(const BIGNUM* a, const BIGNUM* b) const {
    Bn x = Mod(a), y = Mod(b);
    return BN_cmp(x.get(), y.get()) == 0;
  }

 private:
  BN_CTX* ctx_;
  Bn p_;
};

}  // namespace vp::internal::x25519ell2::testref
