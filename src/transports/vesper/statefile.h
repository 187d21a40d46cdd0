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

namespace vp::transports::vesper {

namespace ntor = common::ntor;

inline constexpr size_t certLength = 52;  // node ID 20 + public key 32

inline constexpr const char* nodeIDArg = "node-id";
inline constexpr const char* publicKeyArg = "public-key";
inline constexpr const char* privateKeyArg = "private-key";
inline constexpr const char* seedArg = "drbg-seed";
inline constexpr const char* iatArg = "iat-mode";
inline constexpr const char* certArg = "cert";

inline constexpr const char* stateFileName = "vesper_state.json";
inline constexpr const char* bridgeFileName = "vesper_bridgeline.txt";

// Node ID then identity public key. Its text is standard base64 without the
// trailing "==" (always 70 characters).
struct vesperServerCert {
  std::array<uint8_t, certLength> raw{};

  std::string String() const;
  ntor::NodeID NodeID() const;
  ntor::PublicKey PublicKey() const;
};

vesperServerCert serverCertFromKeys(const ntor::NodeID& nodeID, const ntor::PublicKey& key);
// "failed to decode cert: %s", "cert length %d is invalid".
Result<vesperServerCert> serverCertFromString(std::string_view text);

// The record in the state file, keys in this order.
struct jsonServerState {
  std::string NodeID;      // "node-id"
  std::string PrivateKey;  // "private-key"
  std::string PublicKey;   // "public-key" (empty when the identity came from options)
  std::string DrbgSeed;    // "drbg-seed"
  int64_t IATMode = 0;     // "iat-mode"
};

std::string encodeState(const jsonServerState& s);
// A decoding failure carries the decoder's message.
Result<jsonServerState> decodeState(std::string_view text);

struct vesperServerState {
  ntor::NodeID nodeID;
  ntor::Keypair identityKey{ntor::PublicKey{}, ntor::PrivateKey{}};
  common::drbg::Seed drbgSeed;
  int iatMode = 0;
  vesperServerCert cert;

  // "cert=<text> iat-mode=<n>".
  std::string clientString() const;
};

// Loads the identity from the options, or from the state file (creating a
// new identity when there is none), applies an "iat-mode" option, then
// rewrites the bridge line and the state file.
Result<vesperServerState> serverStateFromArgs(const std::string& stateDir, const Args& args);

// The text of "vesper_bridgeline.txt".
std::string bridgeLineText(const vesperServerState& st);

// A decimal integer with at most one leading sign, as "iat-mode" is written;
// nullopt for anything else, or a value beyond 64 bits.
std::optional<int64_t> parseDecimal(std::string_view s);

}  // namespace vp::transports::vesper
