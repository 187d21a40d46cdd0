// The bridge's half of motley's packet layer, written for the tests from
// the wire format alone (only the crypto primitives are shared with the
// code under test), so that a fault mirrored on both sides cannot hide.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/aes_ctr.h"
#include "crypto/hmac.h"

namespace vp::transports::motley::testing {

using Bytes = std::vector<uint8_t>;

// The bytes of a text.
inline Bytes B(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// 144 bytes of HKDF-Expand(SHA-256, seed, no info).
std::array<uint8_t, 144> PeerKeyMaterial(std::span<const uint8_t> seed);

// One direction: AES-256-CTR from prefix | 00..01 and an HMAC key.
struct PeerDirection {
  PeerDirection(std::span<const uint8_t> key, std::span<const uint8_t> iv_prefix,
                std::span<const uint8_t> mac_key);
  crypto::AesCtr aes;
  Bytes mac_key;
};

// A decoded packet as the client sent it.
struct PeerPacket {
  uint8_t type;
  Bytes payload;
  size_t total_len;   // body length (payload plus padding)
  bool zero_padding;  // the padding decrypted to zeros
};

// The bridge's side of one session: it sends with the client's receive keys
// and reads with the client's send keys.
class PeerCodec {
 public:
  explicit PeerCodec(std::span<const uint8_t> seed);

  // A packet with whatever header fields and body the test wants; the body
  // is padded with zeros to total_len when shorter. `bad_mac` flips a MAC bit.
  Bytes Raw(uint16_t total_len, uint16_t payload_len, uint8_t type, std::span<const uint8_t> body,
            bool bad_mac = false);
  Bytes Packet(uint8_t type, std::span<const uint8_t> payload, size_t pad_len = 0) {
    return Raw(static_cast<uint16_t>(payload.size() + pad_len),
               static_cast<uint16_t>(payload.size()), type, payload);
  }

  // `data` in as many data packets as it takes, each padded by `padLen`.
  Bytes Data(std::span<const uint8_t> data, size_t pad_len = 0);

  // Decodes every whole packet at the front of `in`, removing them; stops at
  // a partial one. Returns nullopt for a packet that does not authenticate.
  std::optional<std::vector<PeerPacket>> Open(Bytes& in);

 private:
  PeerDirection tx_;  // bridge to client
  PeerDirection rx_;  // client to bridge
  // The packet being received: its MAC and header, kept between calls.
  bool have_header_ = false;
  Bytes mac_, sealed_header_, header_;
};

// The first 16 bytes of HMAC-SHA256(key, parts...).
std::array<uint8_t, 16> Mac16(std::span<const uint8_t> key,
                              std::initializer_list<std::span<const uint8_t>> parts);

std::span<const uint8_t> Text(const std::string& s);

}  // namespace vp::transports::motley::testing
