// Curve25519 key material and the ntor-style authenticated key exchange.
//
// From one ephemeral key pair on each side plus the server's long-term
// identity key B and node identifier ID, client and server derive the same
// 32-byte KeySeed, and the server proves it holds the identity key with a
// 32-byte Auth. Kdf expands the seed into connection keys. Both sides must
// produce bit-identical results: the transcript suffix is
// B | B | X | Y | PROTOID | ID (the identity key twice, the node id last).
//
// Everything here is a pure function of its arguments apart from the random
// source; key pairs are immutable and may be shared between threads. Private
// keys and seeds are secrets (crypto/secret.h): wiped when they die, moved
// rather than copied, Clone()d where a second owner is really needed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "crypto/secret.h"

namespace vp::common::ntor {

inline constexpr size_t kNodeIdLength = 20;
inline constexpr size_t kPublicKeyLength = 32;
inline constexpr size_t kRepresentativeLength = 32;
inline constexpr size_t kPrivateKeyLength = 32;
inline constexpr size_t kKeySeedLength = 32;
inline constexpr size_t kAuthLength = 32;

// Protocol strings (no terminator).
inline constexpr std::string_view kProtoId = "ntor-curve25519-sha256-1";
inline constexpr std::string_view kTMac = "ntor-curve25519-sha256-1:mac";
inline constexpr std::string_view kTKey = "ntor-curve25519-sha256-1:key_extract";
inline constexpr std::string_view kTVerify = "ntor-curve25519-sha256-1:key_verify";
inline constexpr std::string_view kMExpand = "ntor-curve25519-sha256-1:key_expand";

// A fixed-size byte string; the key types below are distinct types over it.
template <size_t N>
struct FixedBytes {
  std::array<uint8_t, N> bytes{};

  std::span<const uint8_t, N> Bytes() const { return bytes; }
  std::span<uint8_t, N> Bytes() { return bytes; }
  uint8_t* data() { return bytes.data(); }
  static constexpr size_t size() { return N; }
  // Lower-case hexadecimal text of the bytes.
  std::string Hex() const;
  bool operator==(const FixedBytes&) const = default;
};

// The server's node identifier.
struct NodeId : FixedBytes<kNodeIdLength> {};
// An X25519 public key: a u-coordinate, little-endian.
struct PublicKey : FixedBytes<kPublicKeyLength> {};
// An X25519 private scalar, stored unclamped (X25519 clamps it).
struct PrivateKey : crypto::Secret<kPrivateKeyLength> {
  PrivateKey() = default;
  explicit PrivateKey(crypto::Secret<kPrivateKeyLength>&& s) : Secret(std::move(s)) {}
  PrivateKey Clone() const { return PrivateKey(Secret::Clone()); }
  // Lower-case hexadecimal text, in storage that is wiped when freed.
  crypto::SecretString Hex() const;
};
// The Elligator 2 representative of a public key.
struct Representative : FixedBytes<kRepresentativeLength> {
  // The public key the representative stands for.
  PublicKey ToPublic() const;
};
// The exchange's output secret.
struct KeySeed : crypto::Secret<kKeySeedLength> {};
// The server's authenticator.
struct Auth : FixedBytes<kAuthLength> {};

class Keypair {
 public:
  Keypair(const PublicKey& pub, PrivateKey&& priv,
          std::optional<ntor::Representative> representative = std::nullopt)
      : public_(pub), private_(std::move(priv)), representative_(representative) {}
  Keypair(Keypair&&) noexcept = default;
  Keypair& operator=(Keypair&&) noexcept = default;
  // The explicit copy of the private half.
  Keypair Clone() const { return Keypair(public_, private_.Clone(), representative_); }

  const PublicKey& Public() const { return public_; }
  const PrivateKey& Private() const { return private_; }
  // Absent for pairs made without Elligator 2 or loaded from hex.
  const std::optional<ntor::Representative>& Representative() const { return representative_; }
  bool HasElligator() const { return representative_.has_value(); }

 private:
  PublicKey public_;
  PrivateKey private_;
  std::optional<ntor::Representative> representative_;
};

// Errors carrying the offending length.
Error PublicKeyLengthError(int64_t length);   // "ntor: Invalid Curve25519 public key length: %d"
Error PrivateKeyLengthError(int64_t length);  // "ntor: Invalid Curve25519 private key length: %d"
Error NodeIdLengthError(int64_t length);      // "ntor: Invalid NodeId length: %d"

// Whether a fresh key pair must also have an Elligator 2 representative, as
// the keys whose public half crosses the wire do; an identity key need not.
enum class KeyEncoding : uint8_t { kPlain, kElligator };

// A fresh key pair. A kElligator pair also carries a representative; keys
// without one are drawn again (about two draws on average).
Result<Keypair> NewKeypair(KeyEncoding encoding);
// A pair from 64 hex digits of private key; the public key is recomputed and
// there is no representative.
Result<Keypair> KeypairFromHex(std::string_view encoded);
Result<NodeId> NodeIdFromHex(std::string_view encoded);
Result<PublicKey> PublicKeyFromHex(std::string_view encoded);
// Exactly 20 (32) bytes, else NodeIdLengthError (PublicKeyLengthError).
Result<NodeId> NewNodeId(std::span<const uint8_t> raw);
Result<PublicKey> NewPublicKey(std::span<const uint8_t> raw);

struct HandshakeResult {
  // False when a shared secret was all zeros (a low-order peer key). The
  // seed and authenticator are computed either way and must then be ignored.
  bool ok;
  KeySeed key_seed;
  Auth auth;
};

// The client's side: its ephemeral pair (x, X), the server's ephemeral
// public key Y, identity public key B and node id.
HandshakeResult ClientHandshake(const Keypair& client_keypair, const PublicKey& server_public,
                                const PublicKey& id_public, const NodeId& id);
// The server's side: the client's X, the server's ephemeral pair (y, Y), its
// identity pair (b, B) and node id.
HandshakeResult ServerHandshake(const PublicKey& client_public, const Keypair& server_keypair,
                                const Keypair& id_keypair, const NodeId& id);

// True when `auth2` is exactly the 32 bytes of `auth1`, in time independent
// of the contents.
bool CompareAuth(const Auth& auth1, std::span<const uint8_t> auth2);

// HKDF-SHA256 of the seed, salt kTKey, info kMExpand: okm_len bytes, at most
// 8160 (a larger request is a programming error and stops the program).
crypto::SecretBuffer Kdf(const KeySeed& key_seed, size_t okm_len);

}  // namespace vp::common::ntor
