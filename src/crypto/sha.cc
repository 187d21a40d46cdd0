/*
 * Hashes with OpenSSL's EVP interface for SHA-256 and with libsodium for SHA-512. The one-shot
 * functions that return an array fill it through their span-writing counterparts, while the
 * streaming hasher drives one EVP context through init, update and final. An OpenSSL call that
 * reports failure ends in Panic, so callers get no error to check.
 */
#include "crypto/sha.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <utility>

#include "core/error.h"
#include "crypto/openssl_util.h"
#include "crypto/sodium.h"

namespace vp::crypto {

std::array<uint8_t, kSha256Size> Sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, kSha256Size> out;
  Sha256To(out, data);
  return out;
}

void Sha256To(std::span<uint8_t, kSha256Size> out, std::span<const uint8_t> data) {
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, detail::Sha256Md(), nullptr) != 1 ||
      len != kSha256Size) {
    Panic("BUG: SHA-256 failed");
  }
}

std::array<uint8_t, kSha512Size> Sha512(std::span<const uint8_t> data) {
  std::array<uint8_t, kSha512Size> out;
  Sha512To(out, data);
  return out;
}

void Sha512To(std::span<uint8_t, kSha512Size> out, std::span<const uint8_t> data) {
  detail::EnsureSodium();
  crypto_hash_sha512(out.data(), data.data(), data.size());
}

// Defined here so that the header needs no OpenSSL types.
struct Sha256Hasher::Ctx {
  EVP_MD_CTX* md = nullptr;
};

Sha256Hasher::Sha256Hasher() : ctx_(new Ctx) {
  ctx_->md = EVP_MD_CTX_new();
  if (ctx_->md == nullptr) Panic("BUG: SHA-256 context allocation failed");
  Reset();
}

// A moved-from hasher holds null and has nothing to free.
Sha256Hasher::~Sha256Hasher() {
  if (ctx_ != nullptr) {
    EVP_MD_CTX_free(ctx_->md);
    delete ctx_;
  }
}

// Leaves `other` without a context: it may then only be destroyed or assigned to, since Update,
// Final and Reset dereference ctx_.
Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)) {}

// Swapping hands the old context to `other`, whose destructor frees it.
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}

void Sha256Hasher::Update(std::span<const uint8_t> data) {
  if (EVP_DigestUpdate(ctx_->md, data.data(), data.size()) != 1) Panic("BUG: SHA-256 failed");
}

std::array<uint8_t, kSha256Size> Sha256Hasher::Final() {
  std::array<uint8_t, kSha256Size> out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md, out.data(), &len) != 1) Panic("BUG: SHA-256 failed");
  return out;
}

void Sha256Hasher::Reset() {
  if (EVP_DigestInit_ex2(ctx_->md, detail::Sha256Md(), nullptr) != 1) {
    Panic("BUG: SHA-256 failed");
  }
}

}  // namespace vp::crypto
