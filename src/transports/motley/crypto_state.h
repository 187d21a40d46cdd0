// The per-direction cipher and MAC of a motley connection, and the key
// schedule that makes both directions from one 32-byte seed.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/error.h"
#include "crypto/aes_ctr.h"
#include "crypto/hmac.h"
#include "crypto/secret.h"

namespace vp::transports::motley {

inline constexpr size_t kAesKeyLength = 32;  // AES-256
inline constexpr size_t kIvPrefixLength = 8;
inline constexpr size_t kMacKeyLength = 32;
inline constexpr size_t kSeedLength = 32;
inline constexpr size_t kKeyMaterialLength = 144;
// Marks and MACs are HMAC-SHA256 outputs cut to this length.
inline constexpr size_t kMacLength = 16;

struct CryptoState {
  // One continuous key stream per direction for the life of the connection.
  crypto::AesCtr s;
  crypto::HmacSha256 mac;
};

// AES-256-CTR starting at the counter block iv_prefix | 00..01, and
// HMAC-SHA256 under mac_key. Fails on keys of the wrong length.
Result<CryptoState> NewCryptoState(std::span<const uint8_t> aes_key,
                                   std::span<const uint8_t> iv_prefix,
                                   std::span<const uint8_t> mac_key);

// Client-to-server (tx) and server-to-client (rx) states.
struct SessionCrypto {
  CryptoState tx;
  CryptoState rx;
};

// 144 bytes of HKDF-Expand(seed) cut as: tx AES key 0-31, tx IV prefix
// 32-39, rx AES key 40-71, rx IV prefix 72-79, tx MAC key 80-111, rx MAC key
// 112-143. A server uses the same states with the directions swapped.
Result<crypto::Secret<kKeyMaterialLength>> DeriveKeyMaterial(std::span<const uint8_t> seed);
Result<SessionCrypto> InitCrypto(std::span<const uint8_t> seed);

// The first 16 bytes of a finished HMAC.
std::array<uint8_t, kMacLength> TruncatedMac(crypto::HmacSha256& mac);

}  // namespace vp::transports::motley
