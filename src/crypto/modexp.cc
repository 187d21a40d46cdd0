#include "crypto/modexp.h"

#include <openssl/bn.h>

#include <algorithm>
#include <utility>

#include "core/error.h"

namespace vp::crypto {

namespace {

// BN_CTX and BIGNUM scratch values, freed (and the secret ones cleared) on
// every way out.
struct BnCtx {
  // Temporaries come from OpenSSL's secure heap if the process has set one up.
  BN_CTX* p = BN_CTX_secure_new();
  BnCtx() {
    if (p == nullptr) Panic("BUG: bignum context allocation failed");
  }
  ~BnCtx() { BN_CTX_free(p); }
};

struct Bn {
  BIGNUM* p;
  explicit Bn(std::span<const uint8_t> be)
      : p(BN_bin2bn(be.empty() ? nullptr : be.data(), static_cast<int>(be.size()), nullptr)) {
    if (p == nullptr) Panic("BUG: bignum allocation failed");
  }
  Bn() : p(BN_new()) {
    if (p == nullptr) Panic("BUG: bignum allocation failed");
  }
  ~Bn() { BN_clear_free(p); }
};

// Fills all of out, with zeros on the left: the value 5 in a four-byte buffer is written as 00 00
// 00 05.
void WritePadded(std::span<uint8_t> out, const BIGNUM* v) {
  if (BN_bn2binpad(v, out.data(), static_cast<int>(out.size())) < 0) {
    Panic("BUG: modexp: output buffer too small");
  }
}

}  // namespace

struct Modulus::Ctx {
  BIGNUM* m = nullptr;
  BN_MONT_CTX* mont = nullptr;
  // m - 1, when exponents are widened (ExponentWidth::kFixedForPrime).
  BIGNUM* m_minus_1 = nullptr;
};

Modulus::Modulus(std::span<const uint8_t> modulus, ExponentWidth width) : ctx_(new Ctx) {
  ctx_->m = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  if (ctx_->m == nullptr || !BN_is_odd(ctx_->m)) Panic("BUG: modexp: modulus must be odd");
  if (width == ExponentWidth::kFixedForPrime) {
    ctx_->m_minus_1 = BN_dup(ctx_->m);
    if (ctx_->m_minus_1 == nullptr || BN_sub_word(ctx_->m_minus_1, 1) != 1) {
      Panic("BUG: modexp: set-up failed");
    }
  }
  BnCtx bctx;
  ctx_->mont = BN_MONT_CTX_new();
  if (ctx_->mont == nullptr || BN_MONT_CTX_set(ctx_->mont, ctx_->m, bctx.p) != 1) {
    Panic("BUG: modexp: Montgomery set-up failed");
  }
}

Modulus::~Modulus() {
  if (ctx_ != nullptr) {
    BN_MONT_CTX_free(ctx_->mont);
    BN_free(ctx_->m);
    BN_free(ctx_->m_minus_1);
    delete ctx_;
  }
}

Modulus::Modulus(Modulus&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Modulus& Modulus::operator=(Modulus&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}

size_t Modulus::Size() const {
  // Leading zero bytes do not count: a modulus given as 00 01 01 has size 2.
  return static_cast<size_t>(BN_num_bytes(ctx_->m));
}

void Modulus::Exp(std::span<uint8_t> out, std::span<const uint8_t> base,
                  std::span<const uint8_t> exp) const {
  if (out.size() < Size()) Panic("BUG: modexp: output buffer too small");
  BnCtx bctx;
  Bn b(base), e(exp), r;
  if (ctx_->m_minus_1 != nullptr && !exp.empty()) {
    // e + (m - 1) * 2^s, with s the least shift that puts the added term
    // above every exponent of this length and its top bit not on a word's
    // last bit: the sum then has the added term's word count, whatever e.
    const int bits = BN_num_bits(ctx_->m_minus_1);
    int shift = std::max(0, static_cast<int>(8 * exp.size()) + 1 - bits);
    if ((bits + shift) % BN_BITS2 == 0) ++shift;
    Bn widen;
    if (BN_lshift(widen.p, ctx_->m_minus_1, shift) != 1 || BN_add(e.p, e.p, widen.p) != 1) {
      Panic("BUG: modexp: widening failed");
    }
  }
  BN_set_flags(e.p, BN_FLG_CONSTTIME);
  // The result's length is secret too: its byte count is taken in constant
  // time and it is written out by masks (BN_bn2binpad under this flag).
  BN_set_flags(r.p, BN_FLG_CONSTTIME);
  if (BN_mod_exp_mont_consttime(r.p, b.p, e.p, ctx_->m, bctx.p, ctx_->mont) != 1) {
    Panic("BUG: modexp failed");
  }
  WritePadded(out, r.p);
}

void Modulus::Sub(std::span<uint8_t> out, std::span<const uint8_t> x) const {
  if (out.size() < Size()) Panic("BUG: modexp: output buffer too small");
  Bn v(x), r;
  // With m = 23, x = 5 gives 18. Zero would give m itself, which is not a reduced value, and x
  // above m a negative number, whose sign the output bytes cannot carry.
  if (BN_is_zero(v.p) || BN_cmp(v.p, ctx_->m) >= 0) Panic("BUG: modexp: Sub needs 0 < x < m");
  if (BN_sub(r.p, ctx_->m, v.p) != 1) Panic("BUG: modexp: subtraction failed");
  WritePadded(out, r.p);
}

void ModExp(std::span<uint8_t> out, std::span<const uint8_t> base, std::span<const uint8_t> exp,
            std::span<const uint8_t> modulus) {
  // The Montgomery set-up is repeated on every call; for many exponentiations with one modulus,
  // keep a Modulus instead.
  Modulus(modulus).Exp(out, base, exp);
}

}  // namespace vp::crypto
