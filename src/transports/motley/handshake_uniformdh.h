// The client's UniformDH handshake, keyed by the bridge's password kB.
//
//   client: X (192) | P_C | M_C = MAC(X) | MAC(X | P_C | M_C | E)
//   server: Y (192) | P_S | M_S = MAC(Y) | MAC(Y | P_S | M_S | E)
//
// X and Y are UniformDH public keys, P random padding, MAC the truncated
// HMAC-SHA256 under kB and E the text of the epoch hour. Only the mark tells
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
#include "transports/motley/crypto_state.h"
#include "transports/motley/handshake.h"

namespace vp::transports::motley {

inline constexpr size_t sharedSecretLength = 20;
inline constexpr size_t maxDHPadLength = 1308;

using motleySharedSecret = std::array<uint8_t, sharedSecretLength>;

class motleyDHClientHandshake {
 public:
  // The key is copied; padLen is drawn here, in 0..1308.
  static Result<motleyDHClientHandshake> newDHClientHandshake(
      const motleySharedSecret& kB, const common::uniformdh::PrivateKey& sessionKey);

  Result<std::vector<uint8_t>> generateHandshake();

  // Called with all unconsumed received bytes each time more arrive; done
  // with the session seed, the reply's bytes as consumed (any bytes after
  // it are packets). A call that needs more changes nothing.
  // ErrInvalidHandshake: no mark in the first 1532 bytes, or a wrong MAC
  // (also one made for another hour than the client's own message).
  ParseResult<std::array<uint8_t, seedLength>> parseServerHandshake(std::span<const uint8_t> resp);

  size_t padLen() const { return padLen_; }

 private:
  motleyDHClientHandshake(const motleySharedSecret& kB,
                          const common::uniformdh::PrivateKey& sessionKey, size_t padLen)
      : mac_(kB), keypair_(sessionKey), padLen_(padLen) {}

  crypto::HmacSha256 mac_;
  common::uniformdh::PrivateKey keypair_;
  std::string epochHour_;
  size_t padLen_;
  std::optional<common::uniformdh::PublicKey> serverPublicKey_;
  std::array<uint8_t, markLength> serverMark_{};
};

}  // namespace vp::transports::motley
