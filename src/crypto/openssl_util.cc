/*
 * Looks up OpenSSL algorithms by name and keeps them for the life of the process. Each getter
 * fetches into function-local statics, which C++ initialises once even when threads race, and
 * MustFetch panics if a lookup fails. Callers share the returned pointers and must not free them.
 */
#include "crypto/openssl_util.h"

#include <openssl/kdf.h>

#include "core/error.h"

namespace vp::crypto::detail {

namespace {

template <typename T>
T* MustFetch(T* p, const char* what) {
  if (p == nullptr) Panic(std::string("BUG: OpenSSL lacks ") + what);
  return p;
}

}  // namespace

const EVP_MD* Sha256Md() {
  static EVP_MD* md = MustFetch(EVP_MD_fetch(nullptr, "SHA256", nullptr), "SHA256");
  return md;
}

const EVP_CIPHER* AesCtrCipher(size_t key_size) {
  // The first call fetches all three ciphers whatever key_size is, so a provider lacking one of
  // them stops the program even if that size is not in use.
  static EVP_CIPHER* aes128 =
      MustFetch(EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr), "AES-128-CTR");
  static EVP_CIPHER* aes192 =
      MustFetch(EVP_CIPHER_fetch(nullptr, "AES-192-CTR", nullptr), "AES-192-CTR");
  static EVP_CIPHER* aes256 =
      MustFetch(EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr), "AES-256-CTR");
  switch (key_size) {
    case 16:
      return aes128;
    case 24:
      return aes192;
    case 32:
      return aes256;
    default:
      Panic("BUG: AES-CTR: invalid key size");
  }
}

EVP_MAC* HmacMac() {
  static EVP_MAC* mac = MustFetch(EVP_MAC_fetch(nullptr, "HMAC", nullptr), "HMAC");
  return mac;
}

EVP_MAC* Poly1305Mac() {
  static EVP_MAC* mac = MustFetch(EVP_MAC_fetch(nullptr, "POLY1305", nullptr), "POLY1305");
  return mac;
}

EVP_KDF* HkdfKdf() {
  static EVP_KDF* kdf = MustFetch(EVP_KDF_fetch(nullptr, "HKDF", nullptr), "HKDF");
  return kdf;
}

}  // namespace vp::crypto::detail
