#include "common/ntor/ntor.h"

#include <cstring>

#include "common/csrand/csrand.h"
#include "core/format.h"
#include "core/hex.h"
#include "crypto/ct.h"
#include "crypto/hkdf.h"
#include "crypto/hmac.h"
#include "crypto/sha.h"
#include "crypto/x25519.h"
#include "internal/x25519ell2/x25519ell2.h"

namespace vp::common::ntor {

namespace {

// A view, not a copy: the text must outlive the span.
std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Error LengthError(const char* type_name, const char* format, int64_t length) {
  return Error::Named(Sprintf(format, length), type_name);
}

// Four 32-byte keys (B twice, X, Y) make 128, plus 24 for the protocol string and 20 for the node
// id.
constexpr size_t kSuffixLength =
    2 * kPublicKeyLength + 2 * kPublicKeyLength + kProtoId.size() + kNodeIdLength;  // 172
constexpr size_t kSecretInputLength = 2 * 32 + kSuffixLength;                       // 236
constexpr size_t kAuthInputLength = crypto::kHmacSha256Size + kSuffixLength + 6;    // 210

// Both sides end here with their two shared secrets and the public values;
// `ok` comes from the constant-time zero tests of the shared secrets.
HandshakeResult Finish(bool ok, const crypto::Secret<32>& s1, const crypto::Secret<32>& s2,
                       const PublicKey& id_public, const PublicKey& client_public,
                       const PublicKey& server_public, const NodeId& id) {
  // secret_input = EXP1 | EXP2 | B | B | X | Y | PROTOID | ID
  crypto::Secret<kSecretInputLength> secret_input;
  uint8_t* p = secret_input.data();
  auto put = [&p](std::span<const uint8_t> b) {
    std::memcpy(p, b.data(), b.size());
    p += b.size();
  };
  put(s1.Bytes());
  put(s2.Bytes());
  const uint8_t* suffix = p;
  put(id_public.Bytes());
  put(id_public.Bytes());
  put(client_public.Bytes());
  put(server_public.Bytes());
  put(AsBytes(kProtoId));
  put(id.Bytes());

  HandshakeResult r;
  r.ok = ok;
  crypto::HmacSha256SumTo(r.key_seed.Bytes(), AsBytes(kTKey), secret_input.Bytes());
  crypto::Secret<crypto::kHmacSha256Size> verify;
  crypto::HmacSha256SumTo(verify.Bytes(), AsBytes(kTVerify), secret_input.Bytes());

  // auth_input = verify | suffix | "Server"
  crypto::Secret<kAuthInputLength> auth_input;
  std::memcpy(auth_input.data(), verify.data(), verify.size());
  std::memcpy(auth_input.data() + verify.size(), suffix, kSuffixLength);
  std::memcpy(auth_input.data() + verify.size() + kSuffixLength, "Server", 6);
  r.auth.bytes = crypto::HmacSha256Sum(AsBytes(kTMac), auth_input.Bytes());
  return r;
}

// Decoded into wiped storage: a private key's bytes pass through no buffer
// that is freed with them in it.
template <typename T>
Result<T> FromHex(std::string_view encoded, Error (*length_error)(int64_t)) {
  crypto::SecretBuffer raw(encoded.size() / 2);
  auto n = HexDecodeTo(raw.Bytes(), encoded);
  if (!n) return Fail(n.error());
  T out;
  if (*n != out.size()) return Fail(length_error(static_cast<int64_t>(*n)));
  std::memcpy(out.data(), raw.data(), out.size());
  return out;
}

template <typename T>
Result<T> FromRaw(std::span<const uint8_t> raw, Error (*length_error)(int64_t)) {
  T out;
  if (raw.size() != out.bytes.size()) return Fail(length_error(static_cast<int64_t>(raw.size())));
  std::memcpy(out.bytes.data(), raw.data(), out.bytes.size());
  return out;
}

}  // namespace

template <size_t N>
std::string FixedBytes<N>::Hex() const {
  return HexEncode(bytes);
}
// The body of Hex is in this file, so each size needs an instantiation here; a new size without
// one would fail to link where Hex is used.
template struct FixedBytes<kNodeIdLength>;
// One line serves the public, private, representative, seed and authenticator types, since all are
// 32 bytes long.
template struct FixedBytes<32>;

crypto::SecretString PrivateKey::Hex() const {
  crypto::SecretString out(2 * size(), '\0');
  HexEncodeTo(out, Bytes());
  return out;
}

PublicKey Representative::ToPublic() const {
  PublicKey pub;
  internal::x25519ell2::RepresentativeToPublicKey(pub.bytes, bytes);
  return pub;
}

Error PublicKeyLengthError(int64_t length) {
  return LengthError("ntor.PublicKeyLengthError", "ntor: Invalid Curve25519 public key length: %d",
                     length);
}
Error PrivateKeyLengthError(int64_t length) {
  return LengthError("ntor.PrivateKeyLengthError",
                     "ntor: Invalid Curve25519 private key length: %d", length);
}
Error NodeIdLengthError(int64_t length) {
  return LengthError("ntor.NodeIdLengthError", "ntor: Invalid NodeId length: %d", length);
}

Result<Keypair> NewKeypair(KeyEncoding encoding) {
  for (;;) {
    // The private key is a hash of fresh random bytes, and the hash's last
    // byte is the Elligator 2 tweak, so the tweak is independent of the key.
    crypto::Secret<32> seed;
    csrand::Bytes(seed.Bytes());
    crypto::Secret<crypto::kSha512Size> digest;
    crypto::Sha512To(digest.Bytes(), seed.Bytes());
    PrivateKey priv;
    std::memcpy(priv.data(), digest.data(), priv.size());
    PublicKey pub;
    if (encoding == KeyEncoding::kPlain) {
      pub.bytes = crypto::ScalarBaseMult(priv.Bytes());
      return Keypair(pub, std::move(priv));
    }
    ntor::Representative rep;
    if (internal::x25519ell2::ScalarBaseMult(pub.bytes, rep.bytes, priv.Bytes(),
                                             digest.Bytes()[63])) {
      return Keypair(pub, std::move(priv), rep);
    }
  }
}

Result<Keypair> KeypairFromHex(std::string_view encoded) {
  auto priv = FromHex<PrivateKey>(encoded, PrivateKeyLengthError);
  if (!priv) return Fail(priv.error());
  PublicKey pub;
  pub.bytes = crypto::ScalarBaseMult(priv->Bytes());
  return Keypair(pub, std::move(*priv));
}

Result<NodeId> NodeIdFromHex(std::string_view encoded) {
  return FromHex<NodeId>(encoded, NodeIdLengthError);
}

Result<PublicKey> PublicKeyFromHex(std::string_view encoded) {
  return FromHex<PublicKey>(encoded, PublicKeyLengthError);
}

Result<NodeId> NewNodeId(std::span<const uint8_t> raw) {
  return FromRaw<NodeId>(raw, NodeIdLengthError);
}

Result<PublicKey> NewPublicKey(std::span<const uint8_t> raw) {
  return FromRaw<PublicKey>(raw, PublicKeyLengthError);
}

HandshakeResult ClientHandshake(const Keypair& client_keypair, const PublicKey& server_public,
                                const PublicKey& id_public, const NodeId& id) {
  crypto::Secret<32> s1, s2;
  const bool ok1 =
      crypto::ScalarMult(s1.Bytes(), client_keypair.Private().Bytes(), server_public.bytes);
  const bool ok2 =
      crypto::ScalarMult(s2.Bytes(), client_keypair.Private().Bytes(), id_public.bytes);
  return Finish(ok1 & ok2, s1, s2, id_public, client_keypair.Public(), server_public, id);
}

HandshakeResult ServerHandshake(const PublicKey& client_public, const Keypair& server_keypair,
                                const Keypair& id_keypair, const NodeId& id) {
  crypto::Secret<32> s1, s2;
  const bool ok1 =
      crypto::ScalarMult(s1.Bytes(), server_keypair.Private().Bytes(), client_public.bytes);
  const bool ok2 =
      crypto::ScalarMult(s2.Bytes(), id_keypair.Private().Bytes(), client_public.bytes);
  return Finish(ok1 & ok2, s1, s2, id_keypair.Public(), client_public, server_keypair.Public(), id);
}

bool CompareAuth(const Auth& auth1, std::span<const uint8_t> auth2) {
  return crypto::ConstantTimeEqual(auth1.bytes, auth2);
}

crypto::SecretBuffer Kdf(const KeySeed& key_seed, size_t okm_len) {
  crypto::SecretBuffer okm(okm_len);
  auto r = crypto::HkdfSha256(okm.Bytes(), key_seed.Bytes(), AsBytes(kTKey), AsBytes(kMExpand));
  if (!r) Panic(Sprintf("BUG: Failed HKDF: %s", r.error()));
  return okm;
}

}  // namespace vp::common::ntor
