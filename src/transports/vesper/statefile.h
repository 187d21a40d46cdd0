// The bridge's identity: the certificate clients carry, the state file that
// keeps the identity across starts and the bridge line for the operator.
//
// Both files are written whole and crash-safely (WriteFileAtomic): the state
// file is the bridge's identity, and a half-written one would lose it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/drbg/drbg.h"
#include "common/ntor/ntor.h"
#include "core/args.h"
#include "core/error.h"
#include "crypto/secret.h"

namespace vp::transports::vesper {

namespace ntor = common::ntor;

inline constexpr size_t kCertLength = 52;  // node ID 20 + public key 32
// The Base64 text of a certificate, without its two padding characters.
inline constexpr size_t kCertTextLength = 70;

inline constexpr const char* kNodeIdArg = "node-id";
inline constexpr const char* kPublicKeyArg = "public-key";
inline constexpr const char* kPrivateKeyArg = "private-key";
inline constexpr const char* kSeedArg = "drbg-seed";
inline constexpr const char* kIatArg = "iat-mode";
inline constexpr const char* kCertArg = "cert";

inline constexpr const char* kStateFileName = "vesper_state.json";
inline constexpr const char* kBridgeFileName = "vesper_bridgeline.txt";

// Node ID then identity public key. Its text is standard base64 without the
// trailing "==" (always 70 characters).
struct ServerCert {
  std::array<uint8_t, kCertLength> raw{};

  std::string String() const;
  ntor::NodeId NodeId() const;
  ntor::PublicKey PublicKey() const;
};

ServerCert ServerCertFromKeys(const ntor::NodeId& node_id, const ntor::PublicKey& key);
// "failed to decode cert: %s", "cert length %d is invalid".
Result<ServerCert> ServerCertFromString(std::string_view text);

// The record in the state file, keys in this order. The private key's text
// and the file's are kept in storage that is wiped when freed.
struct JsonServerState {
  std::string node_id;               // "node-id"
  crypto::SecretString private_key;  // "private-key"
  std::string public_key;            // "public-key" (empty when the identity came from options)
  std::string drbg_seed;             // "drbg-seed"
  int64_t iat_mode = 0;              // "iat-mode"
};

crypto::SecretString EncodeState(const JsonServerState& s);
// A decoding failure carries the decoder's message.
Result<JsonServerState> DecodeState(std::string_view text);

struct ServerState {
  ntor::NodeId node_id;
  ntor::Keypair identity_key{ntor::PublicKey{}, ntor::PrivateKey{}};
  common::drbg::Seed drbg_seed;
  int iat_mode = 0;
  ServerCert cert;
  // The "prefix" option: not part of the state file, given on every start.
  std::vector<uint8_t> prefix;

  // "cert=<text> iat-mode=<n>", and " prefix=<hex>" when there is one.
  std::string ClientString() const;
};

// Loads the identity from the options, or from the state file (creating a
// new identity when there is none), applies the "iat-mode" and "prefix"
// options, then rewrites the bridge line and the state file.
Result<ServerState> ServerStateFromArgs(const std::string& state_dir, const Args& args);

// The text of "vesper_bridgeline.txt".
std::string BridgeLineText(const ServerState& st);

// A decimal integer with at most one leading sign, as "iat-mode" is written;
// nullopt for anything else, or a value beyond 64 bits.
std::optional<int64_t> ParseDecimal(std::string_view s);

}  // namespace vp::transports::vesper
