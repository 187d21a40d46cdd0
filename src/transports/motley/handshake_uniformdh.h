// The client's UniformDH handshake, keyed by the bridge's password k_b.
//
//   client: X (192) | P_C | M_C = MAC(X) | MAC(X | P_C | M_C | E)
//   server: Y (192) | P_S | M_S = MAC(Y) | MAC(Y | P_S | M_S | E)
//
// X and Y are UniformDH public keys, P random padding, MAC the truncated
// HMAC-SHA256 under k_b and E the text of the epoch hour. Only the mark tells
// where a message ends, so a reply is parsed again each time more of it
// arrives. The session seed is SHA-256 of the shared secret.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/uniformdh/uniformdh.h"
#include "core/error.h"
#include "core/parse_result.h"
#include "crypto/hmac.h"
#include "crypto/secret.h"
#include "transports/motley/crypto_state.h"
#include "transports/motley/handshake.h"

namespace vp::transports::motley {

inline constexpr size_t kSharedSecretLength = 20;
inline constexpr size_t kMaxDhPadLength = 1308;

// The bridge's password.
using SharedSecret = crypto::Secret<kSharedSecretLength>;
using SessionSeed = crypto::Secret<kSeedLength>;

class DhClientHandshake {
 public:
  // The key is copied; padLen is drawn here, in 0..1308.
  static Result<DhClientHandshake> New(std::span<const uint8_t, kSharedSecretLength> k_b,
                                       const common::uniformdh::PrivateKey& session_key);

  Result<std::vector<uint8_t>> GenerateHandshake();

  // Called with all unconsumed received bytes each time more arrive; done
  // with the session seed, the reply's bytes as consumed (any bytes after
  // it are packets). A call that needs more changes nothing.
  // kErrInvalidHandshake: no mark in the first 1532 bytes, or a wrong MAC
  // (also one made for another hour than the client's own message).
  ParseResult<SessionSeed> ParseServerHandshake(std::span<const uint8_t> resp);

  size_t PadLen() const { return pad_len_; }

 private:
  DhClientHandshake(std::span<const uint8_t, kSharedSecretLength> k_b,
                    const common::uniformdh::PrivateKey& session_key, size_t pad_len)
      : mac_(k_b), keypair_(session_key.Clone()), pad_len_(pad_len) {}

  crypto::HmacSha256 mac_;
  common::uniformdh::PrivateKey keypair_;
  std::string epoch_hour_;
  size_t pad_len_;
  std::optional<common::uniformdh::PublicKey> server_public_key_;
  std::array<uint8_t, kMarkLength> server_mark_{};
};

}  // namespace vp::transports::motley
