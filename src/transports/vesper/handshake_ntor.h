// The vesper handshake messages: building and parsing, as pure functions
// over byte buffers. The network exchange around them lives in conn.cc.
//
// Client message:  X' | P_C (77..8128 random) | M_C | MAC_C
// Server message:  Y' | AUTH | P_S (0..8051 random) | M_S | MAC_S
//
// X', Y' are Elligator2 representatives of ephemeral keys; M = HMAC16(rep),
// MAC = HMAC16(everything before it | hour text), HMAC keyed with B | ID of
// the bridge. Only someone who knows the bridge's certificate can make or
// recognise these, so the server answers nothing it cannot verify.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/ntor/ntor.h"
#include "common/replayfilter/replayfilter.h"
#include "core/error.h"
#include "core/parse_result.h"

namespace vp::transports::vesper {

namespace ntor = common::ntor;

inline constexpr size_t maxHandshakeLength = 8192;
inline constexpr size_t markLength = 16;
inline constexpr size_t macLength = 16;
inline constexpr size_t representativeLength = 32;
inline constexpr size_t authLength = 32;
inline constexpr size_t clientMinHandshakeLength = representativeLength + markLength + macLength;
inline constexpr size_t serverMinHandshakeLength =
    representativeLength + authLength + markLength + macLength;
// The frame after the server's answer: frame overhead + packet header + seed.
inline constexpr size_t inlineSeedFrameLength = 18 + 3 + 24;
inline constexpr size_t clientMinPadLength =
    (serverMinHandshakeLength + inlineSeedFrameLength) - clientMinHandshakeLength;  // 77
inline constexpr size_t clientMaxPadLength = maxHandshakeLength - clientMinHandshakeLength;
inline constexpr size_t serverMinPadLength = 0;
inline constexpr size_t serverMaxPadLength =
    maxHandshakeLength - (serverMinHandshakeLength + inlineSeedFrameLength);  // 8051

extern const Error ErrInvalidHandshake;
extern const Error ErrReplayedHandshake;
extern const Error ErrNtorFailed;
Error InvalidMacError(std::span<const uint8_t> derived, std::span<const uint8_t> received);
Error InvalidAuthError(std::span<const uint8_t> derived, std::span<const uint8_t> received);

// Seconds since the Unix epoch. The handshake reads the wall clock only
// through one of these, so tests can run a peer an hour off.
using WallClock = std::function<int64_t()>;
// The hour count of `clock` (the system clock when empty).
int64_t getEpochHour(const WallClock& clock = {});

// Position of mark+MAC in buf[startPos, min(maxPos, len)): the last 32 bytes
// only (fromTail, the server's search) or the first occurrence of the mark
// followed by a complete MAC (the client's). -1 when there is none.
int64_t findMarkMac(std::span<const uint8_t> mark, std::span<const uint8_t> buf, size_t startPos,
                    size_t maxPos, bool fromTail);

std::vector<uint8_t> makePad(size_t padLen);

using Mark = std::array<uint8_t, markLength>;

class clientHandshake {
 public:
  clientHandshake(const ntor::NodeID& nodeID, const ntor::PublicKey& serverIdentity,
                  const ntor::Keypair& sessionKey, WallClock clock = {});

  Result<std::vector<uint8_t>> generateHandshake();
  // Over everything received and not yet consumed: the key seed, with the
  // bytes the answer occupies as consumed; more is needed while the mark
  // has not been found.
  ParseResult<ntor::KeySeed> parseServerHandshake(std::span<const uint8_t> resp);

  size_t padLen() const { return padLen_; }
  // Tests pin the otherwise random padding length (77..8128).
  void setPadLen(size_t n) { padLen_ = n; }
  const std::string& epochHour() const { return epochHour_; }

 private:
  ntor::Keypair keypair_;
  ntor::NodeID nodeID_;
  ntor::PublicKey serverIdentity_;
  std::string epochHour_;
  size_t padLen_;
  std::vector<uint8_t> macKey_;
  std::optional<ntor::Representative> serverRepresentative_;
  std::optional<ntor::Auth> serverAuth_;
  std::optional<Mark> serverMark_;
  WallClock clock_;
};

class serverHandshake {
 public:
  serverHandshake(const ntor::NodeID& nodeID, const ntor::Keypair& serverIdentity,
                  const ntor::Keypair& sessionKey, WallClock clock = {});

  // Over everything received: the key seed, the whole message consumed;
  // more is needed while the mark has not been found.
  ParseResult<ntor::KeySeed> parseClientHandshake(common::replayfilter::ReplayFilter& filter,
                                                  std::span<const uint8_t> resp);
  // Valid only after a successful parse.
  Result<std::vector<uint8_t>> generateHandshake();

  size_t padLen() const { return padLen_; }
  const std::string& epochHour() const { return epochHour_; }
  // The client's MAC that verified, after a successful parse: what a filter
  // shared with other bridge processes is asked about.
  const std::optional<Mark>& clientMac() const { return clientMac_; }

 private:
  ntor::Keypair keypair_;
  ntor::NodeID nodeID_;
  ntor::Keypair serverIdentity_;
  std::string epochHour_;
  std::optional<ntor::Auth> serverAuth_;
  size_t padLen_;
  std::vector<uint8_t> macKey_;
  std::optional<ntor::Representative> clientRepresentative_;
  std::optional<Mark> clientMark_;
  std::optional<Mark> clientMac_;
  WallClock clock_;
};

}  // namespace vp::transports::vesper
