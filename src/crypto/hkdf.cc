/*
 * Runs HKDF through OpenSSL's KDF interface. The two public functions choose the mode and Derive
 * does the work: it checks the length, describes the caller's buffers in a parameter array and
 * derives straight into out. Asking for too much output is returned as an error, while a failure
 * inside OpenSSL panics.
 */
#include "crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "crypto/openssl_util.h"

namespace vp::crypto {

namespace {

const Error& ErrTooLong() {
  static const Error kE("hkdf: requested output exceeds 255 blocks");
  return kE;
}

Result<void> Derive(std::span<uint8_t> out, int mode, std::span<const uint8_t> key,
                    std::span<const uint8_t> salt, std::span<const uint8_t> info) {
  // The limit is 255 * 32 = 8160 bytes, so a request for 8161 fails before out is touched.
  if (out.size() > kHkdfSha256MaxOutput) return Fail(ErrTooLong());
  if (out.empty()) return {};
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(detail::HkdfKdf());
  if (ctx == nullptr) Panic("BUG: HKDF context allocation failed");
  char digest[] = "SHA256";
  // OpenSSL reads these buffers but its parameter type is not const.
  static uint8_t empty = 0;
  // An empty span may hold a null pointer; it is replaced by the address of a real byte, passed
  // with length 0.
  auto mut = [](std::span<const uint8_t> s) {
    return s.empty() ? &empty : const_cast<uint8_t*>(s.data());
  };
  // Room for the fullest case: mode, digest, key, salt, info and the end marker.
  OSSL_PARAM params[6];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  // Length 0 makes OpenSSL measure the string itself.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mut(key), key.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mut(salt), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mut(info), info.size());
  params[n] = OSSL_PARAM_construct_end();
  // The parameters only point at mode, digest and the input spans, so all of these must stay alive
  // until this call returns.
  int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) Panic("BUG: HKDF derivation failed");
  return {};
}

}  // namespace

Result<void> HkdfSha256(std::span<uint8_t> out, std::span<const uint8_t> ikm,
                        std::span<const uint8_t> salt, std::span<const uint8_t> info) {
  return Derive(out, EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, ikm, salt, info);
}

Result<void> HkdfSha256Expand(std::span<uint8_t> out, std::span<const uint8_t> prk,
                              std::span<const uint8_t> info) {
  return Derive(out, EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info);
}

}  // namespace vp::crypto
