#include "transports/vesper/handshake_ntor.h"

#include <algorithm>
#include <cstring>

#include "common/csrand/csrand.h"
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
  std::memcpy(out.data(), full.data(), markLength);
  return out;
}

Bytes TextBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::vector<uint8_t> MacKeyOf(const ntor::PublicKey& identity, const ntor::NodeID& id) {
  std::vector<uint8_t> k(identity.bytes.begin(), identity.bytes.end());
  k.insert(k.end(), id.bytes.begin(), id.bytes.end());
  return k;
}

}  // namespace

const Error ErrInvalidHandshake("handshake: Failed to find M_[C,S]");
const Error ErrReplayedHandshake("handshake: Replay detected");
const Error ErrNtorFailed("handshake: ntor handshake failure");

Error InvalidMacError(Bytes derived, Bytes received) {
  return Error::Named(Sprintf("handshake: MAC mismatch: Dervied: %s Received: %s.",
                              HexEncode(derived), HexEncode(received)),
                      "vesper.InvalidMacError");
}

Error InvalidAuthError(Bytes derived, Bytes received) {
  return Error::Named(Sprintf("handshake: ntor AUTH mismatch: Derived: %s Received:%s.",
                              HexEncode(derived), HexEncode(received)),
                      "vesper.InvalidAuthError");
}

int64_t getEpochHour(const WallClock& clock) {
  return EpochHour(clock ? clock() : UnixNow());
}

int64_t findMarkMac(Bytes mark, Bytes buf, size_t start_pos, size_t max_pos, bool from_tail) {
  if (mark.size() != markLength) Panic(Sprintf("BUG: Invalid mark length: %d", mark.size()));
  if (buf.size() < start_pos) return -1;
  size_t end_pos = std::min(max_pos, buf.size());
  if (end_pos < start_pos || end_pos - start_pos < markLength + macLength) return -1;

  if (from_tail) {
    size_t pos = end_pos - markLength - macLength;
    return crypto::ConstantTimeEqual(buf.subspan(pos, markLength), mark) ? static_cast<int64_t>(pos)
                                                                         : -1;
  }
  auto window = buf.subspan(start_pos, end_pos - start_pos);
  auto it = std::search(window.begin(), window.end(), mark.begin(), mark.end());
  if (it == window.end()) return -1;
  size_t pos = start_pos + static_cast<size_t>(it - window.begin());
  if (pos + markLength + macLength > end_pos) return -1;
  return static_cast<int64_t>(pos);
}

std::vector<uint8_t> makePad(size_t pad_len) {
  std::vector<uint8_t> pad(pad_len);
  common::csrand::Bytes(pad);
  return pad;
}

// ---- client ----

clientHandshake::clientHandshake(const ntor::NodeID& node_id,
                                 const ntor::PublicKey& server_identity,
                                 const ntor::Keypair& session_key, WallClock clock)
    : keypair_(session_key),
      nodeID_(node_id),
      serverIdentity_(server_identity),
      padLen_(
          static_cast<size_t>(common::csrand::IntRange(clientMinPadLength, clientMaxPadLength))),
      macKey_(MacKeyOf(server_identity, node_id)),
      clock_(std::move(clock)) {}

Result<std::vector<uint8_t>> clientHandshake::generateHandshake() {
  const auto& rep = keypair_.Representative()->bytes;
  auto mark = Hmac16(macKey_, {rep});
  auto pad = makePad(padLen_);

  std::vector<uint8_t> msg;
  msg.reserve(representativeLength + padLen_ + markLength + macLength);
  msg.insert(msg.end(), rep.begin(), rep.end());
  msg.insert(msg.end(), pad.begin(), pad.end());
  msg.insert(msg.end(), mark.begin(), mark.end());

  epochHour_ = std::to_string(getEpochHour(clock_));
  auto mac = Hmac16(macKey_, {msg, TextBytes(epochHour_)});
  msg.insert(msg.end(), mac.begin(), mac.end());
  return msg;
}

ParseResult<ntor::KeySeed> clientHandshake::parseServerHandshake(Bytes resp) {
  using R = ParseResult<ntor::KeySeed>;
  if (resp.size() < serverMinHandshakeLength) return R::NeedMore();

  if (!serverRepresentative_) {
    ntor::Representative rep;
    std::memcpy(rep.bytes.data(), resp.data(), representativeLength);
    ntor::Auth auth;
    std::memcpy(auth.bytes.data(), resp.data() + representativeLength, authLength);
    serverRepresentative_ = rep;
    serverAuth_ = auth;
    serverMark_ = Hmac16(macKey_, {Bytes(rep.bytes)});
  }

  int64_t found =
      findMarkMac(*serverMark_, resp, representativeLength + authLength, maxHandshakeLength, false);
  if (found < 0) {
    if (resp.size() >= maxHandshakeLength) return Fail(ErrInvalidHandshake);
    return R::NeedMore();
  }
  size_t pos = static_cast<size_t>(found);

  auto expected = Hmac16(macKey_, {resp.first(pos + markLength), TextBytes(epochHour_)});
  auto received = resp.subspan(pos + markLength, macLength);
  if (!crypto::ConstantTimeEqual(expected, received)) {
    return Fail(InvalidMacError(expected, received));
  }

  auto server_public = serverRepresentative_->ToPublic();
  auto hr = ntor::ClientHandshake(keypair_, server_public, serverIdentity_, nodeID_);
  if (!hr.ok) return Fail(ErrNtorFailed);
  if (!ntor::CompareAuth(hr.auth, serverAuth_->bytes)) {
    return Fail(InvalidAuthError(hr.auth.bytes, serverAuth_->bytes));
  }
  return R::Done(hr.keySeed, pos + markLength + macLength);
}

// ---- server ----

serverHandshake::serverHandshake(const ntor::NodeID& node_id, const ntor::Keypair& server_identity,
                                 const ntor::Keypair& session_key, WallClock clock)
    : keypair_(session_key),
      nodeID_(node_id),
      serverIdentity_(server_identity),
      padLen_(
          static_cast<size_t>(common::csrand::IntRange(serverMinPadLength, serverMaxPadLength))),
      macKey_(MacKeyOf(server_identity.Public(), node_id)),
      clock_(std::move(clock)) {}

ParseResult<ntor::KeySeed> serverHandshake::parseClientHandshake(
    common::replayfilter::ReplayFilter& filter, Bytes resp) {
  using R = ParseResult<ntor::KeySeed>;
  if (resp.size() < clientMinHandshakeLength) return R::NeedMore();

  if (!clientRepresentative_) {
    ntor::Representative rep;
    std::memcpy(rep.bytes.data(), resp.data(), representativeLength);
    clientRepresentative_ = rep;
    clientMark_ = Hmac16(macKey_, {Bytes(rep.bytes)});
  }

  // The client sends nothing after its MAC until it has the answer, so the
  // mark and MAC can only be the last 32 bytes received.
  int64_t found = findMarkMac(*clientMark_, resp, representativeLength + clientMinPadLength,
                              maxHandshakeLength, true);
  if (found < 0) {
    if (resp.size() >= maxHandshakeLength) return Fail(ErrInvalidHandshake);
    return R::NeedMore();
  }
  size_t pos = static_cast<size_t>(found);
  auto received = resp.subspan(pos + markLength, macLength);

  // All three hours are always tried, so the time taken does not tell which
  // one matched.
  int64_t hour = getEpochHour(clock_);
  bool matched = false;
  for (int64_t offset : {0, -1, 1}) {
    std::string e = std::to_string(hour + offset);
    auto candidate = Hmac16(macKey_, {resp.first(pos + markLength), TextBytes(e)});
    if (crypto::ConstantTimeEqual(candidate, received)) {
      if (filter.TestAndSet(received)) {
        return Fail(ErrReplayedHandshake);
      }
      epochHour_ = std::move(e);
      matched = true;
      std::copy(received.begin(), received.end(), clientMac_.emplace().begin());
    }
  }
  if (!matched || resp.size() > pos + markLength + macLength) return Fail(ErrInvalidHandshake);

  auto client_public = clientRepresentative_->ToPublic();
  auto hr = ntor::ServerHandshake(client_public, keypair_, serverIdentity_, nodeID_);
  if (!hr.ok) return Fail(ErrNtorFailed);
  serverAuth_ = hr.auth;
  return R::Done(hr.keySeed, resp.size());
}

Result<std::vector<uint8_t>> serverHandshake::generateHandshake() {
  if (!serverAuth_) Panic("BUG: serverHandshake::generateHandshake() before a successful parse");
  const auto& rep = keypair_.Representative()->bytes;
  auto mark = Hmac16(macKey_, {rep});
  auto pad = makePad(padLen_);

  std::vector<uint8_t> msg;
  msg.reserve(serverMinHandshakeLength + padLen_ + inlineSeedFrameLength);
  msg.insert(msg.end(), rep.begin(), rep.end());
  msg.insert(msg.end(), serverAuth_->bytes.begin(), serverAuth_->bytes.end());
  msg.insert(msg.end(), pad.begin(), pad.end());
  msg.insert(msg.end(), mark.begin(), mark.end());
  auto mac = Hmac16(macKey_, {msg, TextBytes(epochHour_)});
  msg.insert(msg.end(), mac.begin(), mac.end());
  return msg;
}

}  // namespace vp::transports::vesper
