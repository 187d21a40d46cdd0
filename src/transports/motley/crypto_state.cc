#include "transports/motley/crypto_state.h"

#include <algorithm>

#include "core/format.h"
#include "transports/motley/hkdf_expand.h"

namespace vp::transports::motley {

Result<CryptoState> NewCryptoState(std::span<const uint8_t> aes_key,
                                   std::span<const uint8_t> iv_prefix,
                                   std::span<const uint8_t> mac_key) {
  if (aes_key.size() != kAesKeyLength)
    return Fail(Errorf("invalid AES key length %d", aes_key.size()));
  if (iv_prefix.size() != kIvPrefixLength) {
    return Fail(Errorf("invalid IV prefix length %d", iv_prefix.size()));
  }
  crypto::Secret<crypto::kAesBlockSize> iv;
  std::copy(iv_prefix.begin(), iv_prefix.end(), iv.Bytes().begin());
  iv.Bytes()[crypto::kAesBlockSize - 1] = 1;
  return CryptoState{crypto::AesCtr(aes_key, iv.Bytes()), crypto::HmacSha256(mac_key)};
}

Result<crypto::Secret<kKeyMaterialLength>> DeriveKeyMaterial(std::span<const uint8_t> seed) {
  auto km = HkdfExpand(seed, {}, kKeyMaterialLength);
  if (!km) return Fail(km.error());
  return crypto::Secret<kKeyMaterialLength>(km->Bytes().first<kKeyMaterialLength>());
}

Result<SessionCrypto> InitCrypto(std::span<const uint8_t> seed) {
  auto km = DeriveKeyMaterial(seed);
  if (!km) return Fail(km.error());
  const std::span<const uint8_t> k(km->Bytes());
  auto tx = NewCryptoState(k.subspan(0, 32), k.subspan(32, 8), k.subspan(80, 32));
  if (!tx) return Fail(tx.error());
  auto rx = NewCryptoState(k.subspan(40, 32), k.subspan(72, 8), k.subspan(112, 32));
  if (!rx) return Fail(rx.error());
  return SessionCrypto{std::move(*tx), std::move(*rx)};
}

// Final ends the running HMAC, so callers Reset before they feed the next message.
std::array<uint8_t, kMacLength> TruncatedMac(crypto::HmacSha256& mac) {
  const auto full = mac.Final();
  std::array<uint8_t, kMacLength> out;
  std::copy_n(full.begin(), kMacLength, out.begin());
  return out;
}

}  // namespace vp::transports::motley
