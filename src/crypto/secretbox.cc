#include "crypto/secretbox.h"

#include <sodium.h>

#include <cstring>

#include "core/error.h"
#include "crypto/sodium.h"

namespace vp::crypto {

static_assert(crypto_secretbox_KEYBYTES == SecretboxKeySize);
static_assert(crypto_secretbox_NONCEBYTES == SecretboxNonceSize);
static_assert(crypto_secretbox_MACBYTES == SecretboxOverhead);

void SecretboxSeal(std::span<uint8_t> box, std::span<const uint8_t> msg,
                   std::span<const uint8_t, SecretboxNonceSize> nonce,
                   std::span<const uint8_t, SecretboxKeySize> key) {
  if (box.size() != msg.size() + SecretboxOverhead) Panic("BUG: secretbox seal: wrong box size");
  detail::EnsureSodium();
  // crypto_secretbox_easy writes tag ‖ ciphertext and copes with overlap.
  crypto_secretbox_easy(box.data(), msg.data(), msg.size(), nonce.data(), key.data());
}

bool SecretboxOpen(std::span<uint8_t> out, std::span<const uint8_t> box,
                   std::span<const uint8_t, SecretboxNonceSize> nonce,
                   std::span<const uint8_t, SecretboxKeySize> key) {
  if (box.size() < SecretboxOverhead) {
    if (!out.empty()) std::memset(out.data(), 0, out.size());
    return false;
  }
  if (out.size() != box.size() - SecretboxOverhead) Panic("BUG: secretbox open: wrong out size");
  detail::EnsureSodium();
  if (crypto_secretbox_open_easy(out.data(), box.data(), box.size(), nonce.data(), key.data()) !=
      0) {
    if (!out.empty()) std::memset(out.data(), 0, out.size());
    return false;
  }
  return true;
}

}  // namespace vp::crypto
