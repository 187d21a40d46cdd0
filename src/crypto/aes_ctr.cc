/*
 * Drives an OpenSSL cipher context as a running AES-CTR key stream. The constructor picks the
 * cipher by key length and loads key and IV once; XorKeyStream then advances that context, so
 * successive calls continue one stream.
 */
#include "crypto/aes_ctr.h"

#include <openssl/evp.h>

#include <climits>
#include <utility>

#include "core/error.h"
#include "crypto/openssl_util.h"

namespace vp::crypto {

struct AesCtr::Ctx {
  EVP_CIPHER_CTX* cipher = nullptr;
};

AesCtr::AesCtr(std::span<const uint8_t> key, std::span<const uint8_t, kAesBlockSize> iv)
    : ctx_(new Ctx) {
  const EVP_CIPHER* c = detail::AesCtrCipher(key.size());
  ctx_->cipher = EVP_CIPHER_CTX_new();
  if (ctx_->cipher == nullptr ||
      EVP_EncryptInit_ex2(ctx_->cipher, c, key.data(), iv.data(), nullptr) != 1) {
    Panic("BUG: AES-CTR init failed");
  }
}

AesCtr::~AesCtr() {
  if (ctx_ != nullptr) {
    EVP_CIPHER_CTX_free(ctx_->cipher);
    delete ctx_;
  }
}

// The moved-from object holds a null ctx_ and may only be destroyed or assigned to.
AesCtr::AesCtr(AesCtr&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

AesCtr& AesCtr::operator=(AesCtr&& other) noexcept {
  // The old context passes to other, whose destructor frees it; self-assignment changes nothing.
  std::swap(ctx_, other.ctx_);
  return *this;
}

void AesCtr::XorKeyStream(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (out.size() < in.size()) Panic("BUG: AES-CTR: output smaller than input");
  const uint8_t* src = in.data();
  uint8_t* dst = out.data();
  size_t left = in.size();
  // An input of 2.5 GiB goes through as chunks of 1, 1 and 0.5 GiB.
  while (left > 0) {
    // EVP lengths are ints; CTR keeps its position across these chunks.
    int chunk = left > (1u << 30) ? (1 << 30) : static_cast<int>(left);
    int done = 0;
    // CTR is a stream mode, so each update yields as many bytes as it takes and no final call is
    // needed.
    if (EVP_EncryptUpdate(ctx_->cipher, dst, &done, src, chunk) != 1 || done != chunk) {
      Panic("BUG: AES-CTR update failed");
    }
    src += chunk;
    dst += chunk;
    left -= static_cast<size_t>(chunk);
  }
}

}  // namespace vp::crypto
