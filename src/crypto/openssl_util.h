// OpenSSL algorithm handles fetched once per process.
#pragma once

#include <openssl/evp.h>

namespace vp::crypto::detail {

// Explicitly fetched algorithms avoid the per-call implicit fetch of
// EVP_sha256() and friends. They live for the whole process.
const EVP_MD* Sha256Md();
const EVP_CIPHER* AesCtrCipher(size_t key_size);  // 16, 24 or 32
EVP_MAC* HmacMac();
EVP_MAC* Poly1305Mac();
EVP_KDF* HkdfKdf();

}  // namespace vp::crypto::detail
