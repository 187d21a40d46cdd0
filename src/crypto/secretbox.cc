#include "crypto/secretbox.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "core/error.h"
#include "crypto/sodium.h"

namespace vp::crypto {

static_assert(crypto_secretbox_KEYBYTES == kSecretboxKeySize);
static_assert(crypto_secretbox_NONCEBYTES == kSecretboxNonceSize);
static_assert(crypto_secretbox_MACBYTES == kSecretboxOverhead);

void SecretboxSeal(std::span<uint8_t> box, std::span<const uint8_t> msg,
                   std::span<const uint8_t, kSecretboxNonceSize> nonce,
                   std::span<const uint8_t, kSecretboxKeySize> key) {
  if (box.size() != msg.size() + kSecretboxOverhead) Panic("BUG: secretbox seal: wrong box size");
  detail::EnsureSodium();
  // crypto_secretbox_easy writes tag ‖ ciphertext and copes with overlap.
  crypto_secretbox_easy(box.data(), msg.data(), msg.size(), nonce.data(), key.data());
}

bool SecretboxOpen(std::span<uint8_t> out, std::span<const uint8_t> box,
                   std::span<const uint8_t, kSecretboxNonceSize> nonce,
                   std::span<const uint8_t, kSecretboxKeySize> key) {
  if (box.size() < kSecretboxOverhead) {
    if (!out.empty()) std::memset(out.data(), 0, out.size());
    return false;
  }
  if (out.size() != box.size() - kSecretboxOverhead) Panic("BUG: secretbox open: wrong out size");
  detail::EnsureSodium();
  if (crypto_secretbox_open_easy(out.data(), box.data(), box.size(), nonce.data(), key.data()) !=
      0) {
    if (!out.empty()) std::memset(out.data(), 0, out.size());
    return false;
  }
  return true;
}

namespace {

// The 64 bytes of keystream block 0: the Poly1305 key, then the keystream
// of the first 32 message bytes. Block 1 onwards covers message byte 32 on.
constexpr size_t kPolyKeySize = 32;

bool OverlapsBadly(const uint8_t* a, const uint8_t* b, size_t n) {
  return a != b && (a < b ? size_t(b - a) < n : size_t(a - b) < n);
}

}  // namespace

SecretboxPrefixKey::SecretboxPrefixKey(std::span<const uint8_t, kSecretboxKeySize> key,
                                       std::span<const uint8_t, kPrefixSize> nonce_prefix) {
  detail::EnsureSodium();
  crypto_core_hsalsa20(subkey_.data(), nonce_prefix.data(), key.data(), nullptr);
}

SecretboxPrefixKey::~SecretboxPrefixKey() {
  sodium_memzero(subkey_.data(), subkey_.size());
}

void SecretboxPrefixKey::Seal(std::span<uint8_t> box, std::span<const uint8_t> msg,
                              std::span<const uint8_t, kTailSize> nonce_tail) const {
  if (box.size() != msg.size() + kSecretboxOverhead) Panic("BUG: secretbox seal: wrong box size");
  uint8_t* c = box.data() + kSecretboxOverhead;
  const uint8_t* m = msg.data();
  const size_t n = msg.size();
  if (n != 0 && OverlapsBadly(c, m, n)) {
    std::memmove(c, m, n);
    m = c;
  }
  uint8_t block0[64];
  crypto_stream_salsa20(block0, sizeof block0, nonce_tail.data(), subkey_.data());
  const size_t n0 = std::min(n, sizeof block0 - kPolyKeySize);
  for (size_t i = 0; i < n0; i++) c[i] = m[i] ^ block0[kPolyKeySize + i];
  if (n > n0) {
    crypto_stream_salsa20_xor_ic(c + n0, m + n0, n - n0, nonce_tail.data(), 1, subkey_.data());
  }
  crypto_onetimeauth_poly1305(box.data(), c, n, block0);
  sodium_memzero(block0, sizeof block0);
}

bool SecretboxPrefixKey::Open(std::span<uint8_t> out, std::span<const uint8_t> box,
                              std::span<const uint8_t, kTailSize> nonce_tail) const {
  if (box.size() < kSecretboxOverhead) {
    if (!out.empty()) std::memset(out.data(), 0, out.size());
    return false;
  }
  if (out.size() != box.size() - kSecretboxOverhead) Panic("BUG: secretbox open: wrong out size");
  const uint8_t* c = box.data() + kSecretboxOverhead;
  const size_t n = out.size();
  uint8_t block0[64];
  crypto_stream_salsa20(block0, sizeof block0, nonce_tail.data(), subkey_.data());
  if (crypto_onetimeauth_poly1305_verify(box.data(), c, n, block0) != 0) {
    sodium_memzero(block0, sizeof block0);
    if (!out.empty()) std::memset(out.data(), 0, out.size());
    return false;
  }
  uint8_t* m = out.data();
  if (n != 0 && OverlapsBadly(m, c, n)) {
    std::memmove(m, c, n);
    c = m;
  }
  const size_t n0 = std::min(n, sizeof block0 - kPolyKeySize);
  for (size_t i = 0; i < n0; i++) m[i] = c[i] ^ block0[kPolyKeySize + i];
  if (n > n0) {
    crypto_stream_salsa20_xor_ic(m + n0, c + n0, n - n0, nonce_tail.data(), 1, subkey_.data());
  }
  sodium_memzero(block0, sizeof block0);
  return true;
}

}  // namespace vp::crypto
