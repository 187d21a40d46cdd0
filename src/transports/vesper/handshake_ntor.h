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

inline constexpr size_t kMaxHandshakeLength = 8192;
inline constexpr size_t kMarkLength = 16;
inline constexpr size_t kMacLength = 16;
inline constexpr size_t kRepresentativeLength = 32;
inline constexpr size_t kAuthLength = 32;
inline constexpr size_t kClientMinHandshakeLength =
    kRepresentativeLength + kMarkLength + kMacLength;
inline constexpr size_t kServerMinHandshakeLength =
    kRepresentativeLength + kAuthLength + kMarkLength + kMacLength;
// The frame after the server's answer: frame overhead + packet header + seed.
inline constexpr size_t kInlineSeedFrameLength = 18 + 3 + 24;
inline constexpr size_t kClientMinPadLength =
    (kServerMinHandshakeLength + kInlineSeedFrameLength) - kClientMinHandshakeLength;  // 77
inline constexpr size_t kClientMaxPadLength = kMaxHandshakeLength - kClientMinHandshakeLength;
inline constexpr size_t kServerMinPadLength = 0;
inline constexpr size_t kServerMaxPadLength =
    kMaxHandshakeLength - (kServerMinHandshakeLength + kInlineSeedFrameLength);  // 8051

extern const Error kErrInvalidHandshake;
extern const Error kErrReplayedHandshake;
extern const Error kErrNtorFailed;
// "handshake: MAC mismatch" and "handshake: ntor AUTH mismatch". The values
// compared are derived from the session's secrets: they are left out unless
// `with_values` (-unsafeLogging), when the text goes on as it always did
// (": Dervied: <hex> Received: <hex>.").
enum class MismatchValues : uint8_t { kOmit, kShow };
Error InvalidMacError(std::span<const uint8_t> derived, std::span<const uint8_t> received,
                      MismatchValues with_values = MismatchValues::kOmit);
Error InvalidAuthError(std::span<const uint8_t> derived, std::span<const uint8_t> received,
                       MismatchValues with_values = MismatchValues::kOmit);

// Seconds since the Unix epoch. The handshake reads the wall clock only
// through one of these, so tests can run a peer an hour off.
using WallClock = std::function<int64_t()>;
// The hour count of `clock` (the system clock when empty).
int64_t GetEpochHour(const WallClock& clock = {});

// Where FindMarkMac looks: the last 32 bytes only (the server's search), or
// for the first occurrence of the mark followed by a complete MAC (the
// client's).
enum class MarkAt { kFirst, kTail };

// Position of mark+MAC in buf[start_pos, min(max_pos, len)), -1 when there
// is none.
int64_t FindMarkMac(std::span<const uint8_t> mark, std::span<const uint8_t> buf, size_t start_pos,
                    size_t max_pos, MarkAt at);

std::vector<uint8_t> MakePad(size_t pad_len);

using Mark = std::array<uint8_t, kMarkLength>;

class ClientHandshake {
 public:
  ClientHandshake(const ntor::NodeId& node_id, const ntor::PublicKey& server_identity,
                  ntor::Keypair session_key, WallClock clock = {});

  Result<std::vector<uint8_t>> GenerateHandshake();
  // Over everything received and not yet consumed: the key seed, with the
  // bytes the answer occupies as consumed; more is needed while the mark
  // has not been found.
  ParseResult<ntor::KeySeed> ParseServerHandshake(std::span<const uint8_t> resp);

  size_t PadLen() const { return pad_len_; }
  // Tests pin the otherwise random padding length (77..8128).
  void SetPadLen(size_t n) { pad_len_ = n; }
  const std::string& EpochHour() const { return epoch_hour_; }

 private:
  ntor::Keypair keypair_;
  ntor::NodeId node_id_;
  ntor::PublicKey server_identity_;
  std::string epoch_hour_;
  size_t pad_len_;
  std::vector<uint8_t> mac_key_;
  std::optional<ntor::Representative> server_representative_;
  std::optional<ntor::Auth> server_auth_;
  std::optional<Mark> server_mark_;
  WallClock clock_;
};

class ServerHandshake {
 public:
  // `server_identity` is the bridge's, which outlives every handshake: it is
  // referred to, never copied.
  ServerHandshake(const ntor::NodeId& node_id, const ntor::Keypair& server_identity,
                  ntor::Keypair session_key, WallClock clock = {});

  // Over everything received: the key seed, the whole message consumed;
  // more is needed while the mark has not been found.
  ParseResult<ntor::KeySeed> ParseClientHandshake(common::replayfilter::ReplayFilter& filter,
                                                  std::span<const uint8_t> resp);
  // Valid only after a successful parse.
  Result<std::vector<uint8_t>> GenerateHandshake();

  size_t PadLen() const { return pad_len_; }
  const std::string& EpochHour() const { return epoch_hour_; }
  // The client's MAC that verified, after a successful parse: what a filter
  // shared with other bridge processes is asked about.
  const std::optional<Mark>& ClientMac() const { return client_mac_; }

 private:
  ntor::Keypair keypair_;
  ntor::NodeId node_id_;
  const ntor::Keypair& server_identity_;
  std::string epoch_hour_;
  std::optional<ntor::Auth> server_auth_;
  size_t pad_len_;
  std::vector<uint8_t> mac_key_;
  std::optional<ntor::Representative> client_representative_;
  std::optional<Mark> client_mark_;
  std::optional<Mark> client_mac_;
  WallClock clock_;
};

}  // namespace vp::transports::vesper
