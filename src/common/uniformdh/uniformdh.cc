#include "common/uniformdh/uniformdh.h"

#include <cstring>

#include "core/format.h"
#include "core/hex.h"
#include "crypto/modexp.h"

namespace vp::common::uniformdh {

const std::string_view kModpGroupHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
    "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
    "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3D"
    "C2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D"
    "670C354E4ABC9804F1746C08CA237327FFFFFFFFFFFFFFFF";

namespace {

const crypto::Modulus& Group() {
  static const crypto::Modulus kModulus = [] {
    auto p = HexDecode(kModpGroupHex);
    if (!p || p->size() != kSize) Panic("Failed to load the RFC3526 MODP Group");
    return crypto::Modulus(*p, crypto::ExponentWidth::kFixedForPrime);
  }();
  return kModulus;
}

constexpr uint8_t kGenerator[1] = {2};

}  // namespace

Result<Bytes192> PublicKey::Bytes() const {
  if (!bytes_) return Fail("public key is not initialized");
  return *bytes_;
}

// A wrong length leaves the key as it was. Both fields take the received value, since the even
// exponent in Handshake makes X and p - X equivalent.
Result<void> PublicKey::SetBytes(std::span<const uint8_t> pub_bytes) {
  if (pub_bytes.size() != kSize) {
    return Fail(Sprintf("public key length %d is not %d", pub_bytes.size(), kSize));
  }
  Bytes192 b;
  std::memcpy(b.data(), pub_bytes.data(), kSize);
  bytes_ = b;
  public_key_ = b;
  return {};
}

Result<PrivateKey> GenerateKey(std::span<const uint8_t> priv_bytes) {
  if (priv_bytes.size() != kSize)
    return Fail(Sprintf("invalid private key size %d", priv_bytes.size()));
  PrivateKey k;
  auto x = k.private_key_.Bytes();
  std::memcpy(x.data(), priv_bytes.data(), kSize);
  const uint8_t send_negated = x[kSize - 1] & 1;
  x[kSize - 1] &= 0xfe;

  const crypto::Modulus& p = Group();
  p.Exp(k.public_key_, kGenerator, x);
  // Both encodings are computed and one is picked by mask, so the timing
  // does not tell which of X and p - X went on the wire.
  Bytes192 negated;
  p.Sub(negated, k.public_key_);
  const uint8_t mask = static_cast<uint8_t>(0 - send_negated);
  Bytes192 wire;
  for (size_t i = 0; i < kSize; ++i) {
    wire[i] = static_cast<uint8_t>(k.public_key_[i] ^ (mask & (k.public_key_[i] ^ negated[i])));
  }
  k.bytes_ = wire;
  return k;
}

Result<PrivateKey> GenerateKey(const csrand::ByteReader& random) {
  crypto::Secret<kSize> priv_bytes;
  if (auto r = random(priv_bytes.Bytes()); !r) return Fail(r.error());
  return GenerateKey(priv_bytes.Bytes());
}

Result<SharedSecret> Handshake(const PrivateKey& private_key, const PublicKey& public_key) {
  // An unset key would silently give the secret 0 (or 1); refuse it.
  if (!private_key.Bytes() || !public_key.Bytes()) return Fail("public key is not initialized");
  SharedSecret secret;
  Group().Exp(secret.Bytes(), public_key.Value(), private_key.Exponent());
  return secret;
}

}  // namespace vp::common::uniformdh
