#include "transports/vesper/handshake_ntor.h"

#include <algorithm>
#include <cstring>

#include "common/csrand/csrand.h"
#include "common/log/log.h"
#include "core/clock.h"
#include "core/format.h"
#include "crypto/ct.h"
#include "crypto/hmac.h"

namespace vp::transports::vesper {

namespace {

using Bytes = std::span<const uint8_t>;

// HMAC-SHA256 keyed with B | ID over the concatenation of `parts`, truncated
// to 16 bytes.
Mark Hmac16(Bytes key, std::initializer_list<Bytes> parts) {
  crypto::HmacSha256 h(key);
  for (auto p : parts) h.Update(p);
  auto full = h.Final();
  Mark out;
  std::memcpy(out.data(), full.data(), kMarkLength);
  return out;
}

// The result borrows from s, which must outlive it.
Bytes TextBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Derived values reach a message only when the operator asked for
// everything (-unsafeLogging).
MismatchValues Shown() {
  return common::log::Unsafe() ? MismatchValues::kShow : MismatchValues::kOmit;
}

std::vector<uint8_t> MacKeyOf(const ntor::PublicKey& identity, const ntor::NodeId& id) {
  std::vector<uint8_t> k(identity.bytes.begin(), identity.bytes.end());
  k.insert(k.end(), id.bytes.begin(), id.bytes.end());
  return k;
}

}  // namespace

const Error kErrInvalidHandshake("handshake: Failed to find M_[C,S]");
const Error kErrReplayedHandshake("handshake: Replay detected");
const Error kErrNtorFailed("handshake: ntor handshake failure");

Error InvalidMacError(Bytes derived, Bytes received, MismatchValues with_values) {
  if (with_values == MismatchValues::kOmit) {
    return Error::Named("handshake: MAC mismatch", "vesper.InvalidMacError");
  }
  return Error::Named(Sprintf("handshake: MAC mismatch: Dervied: %s Received: %s.",
                              HexEncode(derived), HexEncode(received)),
                      "vesper.InvalidMacError");
}

Error InvalidAuthError(Bytes derived, Bytes received, MismatchValues with_values) {
  if (with_values == MismatchValues::kOmit) {
    return Error::Named("handshake: ntor AUTH mismatch", "vesper.InvalidAuthError");
  }
  return Error::Named(Sprintf("handshake: ntor AUTH mismatch: Derived: %s Received:%s.",
                              HexEncode(derived), HexEncode(received)),
                      "vesper.InvalidAuthError");
}

int64_t GetEpochHour(const WallClock& clock) {
  return EpochHour(clock ? clock() : UnixNow());
}

int64_t FindMarkMac(Bytes mark, Bytes buf, size_t start_pos, size_t max_pos, MarkAt at) {
  if (mark.size() != kMarkLength) Panic(Sprintf("BUG: Invalid mark length: %d", mark.size()));
  if (buf.size() < start_pos) return -1;
  size_t end_pos = std::min(max_pos, buf.size());
  if (end_pos < start_pos || end_pos - start_pos < kMarkLength + kMacLength) return -1;

  if (at == MarkAt::kTail) {
    size_t pos = end_pos - kMarkLength - kMacLength;
    return crypto::ConstantTimeEqual(buf.subspan(pos, kMarkLength), mark)
               ? static_cast<int64_t>(pos)
               : -1;
  }
  // Only a mark with room for its MAC behind it counts; the first such one
  // is the answer, found without telling by the time taken where it was.
  auto window = buf.subspan(start_pos, end_pos - start_pos - kMacLength);
  const int64_t found = crypto::ConstantTimeFind(window, mark);
  if (found < 0) return -1;
  return static_cast<int64_t>(start_pos) + found;
}

std::vector<uint8_t> MakePad(size_t pad_len) {
  std::vector<uint8_t> pad(pad_len);
  common::csrand::Bytes(pad);
  return pad;
}

// ---- client ----

ClientHandshake::ClientHandshake(const ntor::NodeId& node_id,
                                 const ntor::PublicKey& server_identity, ntor::Keypair session_key,
                                 WallClock clock)
    : keypair_(std::move(session_key)),
      node_id_(node_id),
      server_identity_(server_identity),
      pad_len_(
          static_cast<size_t>(common::csrand::IntRange(kClientMinPadLength, kClientMaxPadLength))),
      mac_key_(MacKeyOf(server_identity, node_id)),
      clock_(std::move(clock)) {}

Result<std::vector<uint8_t>> ClientHandshake::GenerateHandshake() {
  // The session keypair must carry a representative, because it is dereferenced here.
  const auto& rep = keypair_.Representative()->bytes;
  auto mark = Hmac16(mac_key_, {rep});
  auto pad = MakePad(pad_len_);

  std::vector<uint8_t> msg;
  msg.reserve(kRepresentativeLength + pad_len_ + kMarkLength + kMacLength);
  msg.insert(msg.end(), rep.begin(), rep.end());
  msg.insert(msg.end(), pad.begin(), pad.end());
  msg.insert(msg.end(), mark.begin(), mark.end());

  // The hour text is kept because the server's answer is MACed with the same text. Reading the
  // clock again when parsing would break the check if the hour had turned in between.
  epoch_hour_ = std::to_string(GetEpochHour(clock_));
  auto mac = Hmac16(mac_key_, {msg, TextBytes(epoch_hour_)});
  msg.insert(msg.end(), mac.begin(), mac.end());
  return msg;
}

ParseResult<ntor::KeySeed> ClientHandshake::ParseServerHandshake(Bytes resp) {
  using R = ParseResult<ntor::KeySeed>;
  if (resp.size() < kServerMinHandshakeLength) return R::NeedMore();

  if (!server_representative_) {
    ntor::Representative rep;
    std::memcpy(rep.bytes.data(), resp.data(), kRepresentativeLength);
    ntor::Auth auth;
    std::memcpy(auth.bytes.data(), resp.data() + kRepresentativeLength, kAuthLength);
    server_representative_ = rep;
    server_auth_ = auth;
    server_mark_ = Hmac16(mac_key_, {Bytes(rep.bytes)});
  }

  int64_t found = FindMarkMac(*server_mark_, resp, kRepresentativeLength + kAuthLength,
                              kMaxHandshakeLength, MarkAt::kFirst);
  if (found < 0) {
    if (resp.size() >= kMaxHandshakeLength) return Fail(kErrInvalidHandshake);
    return R::NeedMore();
  }
  size_t pos = static_cast<size_t>(found);

  auto expected = Hmac16(mac_key_, {resp.first(pos + kMarkLength), TextBytes(epoch_hour_)});
  auto received = resp.subspan(pos + kMarkLength, kMacLength);
  if (!crypto::ConstantTimeEqual(expected, received)) {
    return Fail(InvalidMacError(expected, received, Shown()));
  }

  auto server_public = server_representative_->ToPublic();
  auto hr = ntor::ClientHandshake(keypair_, server_public, server_identity_, node_id_);
  if (!hr.ok) return Fail(kErrNtorFailed);
  if (!ntor::CompareAuth(hr.auth, server_auth_->bytes)) {
    return Fail(InvalidAuthError(hr.auth.bytes, server_auth_->bytes, Shown()));
  }
  return R::Done(std::move(hr.key_seed), pos + kMarkLength + kMacLength);
}

// ---- server ----

ServerHandshake::ServerHandshake(const ntor::NodeId& node_id, const ntor::Keypair& server_identity,
                                 ntor::Keypair session_key, WallClock clock)
    : keypair_(std::move(session_key)),
      node_id_(node_id),
      server_identity_(server_identity),
      pad_len_(
          static_cast<size_t>(common::csrand::IntRange(kServerMinPadLength, kServerMaxPadLength))),
      mac_key_(MacKeyOf(server_identity.Public(), node_id)),
      clock_(std::move(clock)) {}

ParseResult<ntor::KeySeed> ServerHandshake::ParseClientHandshake(
    common::replayfilter::ReplayFilter& filter, Bytes resp) {
  using R = ParseResult<ntor::KeySeed>;
  if (resp.size() < kClientMinHandshakeLength) return R::NeedMore();

  if (!client_representative_) {
    ntor::Representative rep;
    std::memcpy(rep.bytes.data(), resp.data(), kRepresentativeLength);
    client_representative_ = rep;
    client_mark_ = Hmac16(mac_key_, {Bytes(rep.bytes)});
  }

  // The client sends nothing after its MAC until it has the answer, so the
  // mark and MAC can only be the last 32 bytes received.
  int64_t found = FindMarkMac(*client_mark_, resp, kRepresentativeLength + kClientMinPadLength,
                              kMaxHandshakeLength, MarkAt::kTail);
  if (found < 0) {
    if (resp.size() >= kMaxHandshakeLength) return Fail(kErrInvalidHandshake);
    return R::NeedMore();
  }
  size_t pos = static_cast<size_t>(found);
  auto received = resp.subspan(pos + kMarkLength, kMacLength);

  // All three hours are always tried, so the time taken does not tell which
  // one matched.
  int64_t hour = GetEpochHour(clock_);
  bool matched = false;
  for (int64_t offset : {0, -1, 1}) {
    std::string e = std::to_string(hour + offset);
    auto candidate = Hmac16(mac_key_, {resp.first(pos + kMarkLength), TextBytes(e)});
    if (crypto::ConstantTimeEqual(candidate, received)) {
      if (filter.TestAndSet(received)) {
        return Fail(kErrReplayedHandshake);
      }
      epoch_hour_ = std::move(e);
      matched = true;
      std::copy(received.begin(), received.end(), client_mac_.emplace().begin());
    }
  }
  if (!matched || resp.size() > pos + kMarkLength + kMacLength) return Fail(kErrInvalidHandshake);

  auto client_public = client_representative_->ToPublic();
  auto hr = ntor::ServerHandshake(client_public, keypair_, server_identity_, node_id_);
  if (!hr.ok) return Fail(kErrNtorFailed);
  server_auth_ = hr.auth;
  return R::Done(std::move(hr.key_seed), resp.size());
}

Result<std::vector<uint8_t>> ServerHandshake::GenerateHandshake() {
  if (!server_auth_) Panic("BUG: server handshake reply generated before a successful parse");
  const auto& rep = keypair_.Representative()->bytes;
  auto mark = Hmac16(mac_key_, {rep});
  auto pad = MakePad(pad_len_);

  std::vector<uint8_t> msg;
  msg.reserve(kServerMinHandshakeLength + pad_len_ + kInlineSeedFrameLength);
  msg.insert(msg.end(), rep.begin(), rep.end());
  msg.insert(msg.end(), server_auth_->bytes.begin(), server_auth_->bytes.end());
  msg.insert(msg.end(), pad.begin(), pad.end());
  msg.insert(msg.end(), mark.begin(), mark.end());
  auto mac = Hmac16(mac_key_, {msg, TextBytes(epoch_hour_)});
  msg.insert(msg.end(), mac.begin(), mac.end());
  return msg;
}

}  // namespace vp::transports::vesper
