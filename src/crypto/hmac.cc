#include "crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <utility>

#include "core/error.h"
#include "crypto/openssl_util.h"

namespace vp::crypto {

struct HmacSha256::Ctx {
  EVP_MAC_CTX* mac = nullptr;
};

namespace {

// A context with the digest already chosen: duplicating it is much cheaper
// than setting the digest by name (which fetches it) for every new key.
const EVP_MAC_CTX* TemplateCtx() {
  static EVP_MAC_CTX* t = [] {
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(detail::HmacMac());
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (c == nullptr || EVP_MAC_CTX_set_params(c, params) != 1) Panic("BUG: HMAC set-up failed");
    return c;
  }();
  return t;
}

}  // namespace

HmacSha256::HmacSha256(std::span<const uint8_t> key) : ctx_(new Ctx) {
  ctx_->mac = EVP_MAC_CTX_dup(TemplateCtx());
  if (ctx_->mac == nullptr) Panic("BUG: HMAC context allocation failed");
  // A null key pointer means "keep the previous key" to OpenSSL, so an
  // empty key needs a non-null pointer.
  static const uint8_t kNone = 0;
  const uint8_t* k = key.empty() ? &kNone : key.data();
  if (EVP_MAC_init(ctx_->mac, k, key.size(), nullptr) != 1) Panic("BUG: HMAC init failed");
}

HmacSha256::~HmacSha256() {
  if (ctx_ != nullptr) {
    EVP_MAC_CTX_free(ctx_->mac);
    delete ctx_;
  }
}

HmacSha256::HmacSha256(HmacSha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

HmacSha256& HmacSha256::operator=(HmacSha256&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}

void HmacSha256::Update(std::span<const uint8_t> data) {
  if (data.empty()) return;
  if (EVP_MAC_update(ctx_->mac, data.data(), data.size()) != 1) Panic("BUG: HMAC update failed");
}

std::array<uint8_t, kHmacSha256Size> HmacSha256::Final() {
  std::array<uint8_t, kHmacSha256Size> out;
  FinalTo(out);
  return out;
}

void HmacSha256::FinalTo(std::span<uint8_t, kHmacSha256Size> out) {
  size_t len = 0;
  if (EVP_MAC_final(ctx_->mac, out.data(), &len, out.size()) != 1 || len != out.size()) {
    Panic("BUG: HMAC final failed");
  }
}

void HmacSha256::Reset() {
  // Re-initialising without a key restores the saved inner and outer states.
  if (EVP_MAC_init(ctx_->mac, nullptr, 0, nullptr) != 1) Panic("BUG: HMAC reset failed");
}

std::array<uint8_t, kHmacSha256Size> HmacSha256::Sum(std::span<const uint8_t> data) {
  Reset();
  Update(data);
  return Final();
}

std::array<uint8_t, kHmacSha256Size> HmacSha256Sum(std::span<const uint8_t> key,
                                                   std::span<const uint8_t> data) {
  HmacSha256 h(key);
  h.Update(data);
  return h.Final();
}

void HmacSha256SumTo(std::span<uint8_t, kHmacSha256Size> out, std::span<const uint8_t> key,
                     std::span<const uint8_t> data) {
  HmacSha256 h(key);
  h.Update(data);
  h.FinalTo(out);
}

}  // namespace vp::crypto
