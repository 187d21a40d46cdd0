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
Mark hmac16(Bytes key, std::initializer_list<Bytes> parts) {
  crypto::HmacSha256 h(key);
  for (auto p : parts) h.Update(p);
  auto full = h.Final();
  Mark out;
  std::memcpy(out.data(), full.data(), markLength);
  return out;
}

Bytes textBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::vector<uint8_t> macKeyOf(const ntor::PublicKey& identity, const ntor::NodeID& id) {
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

int64_t findMarkMac(Bytes mark, Bytes buf, size_t startPos, size_t maxPos, bool fromTail) {
  if (mark.size() != markLength) Panic(Sprintf("BUG: Invalid mark length: %d", mark.size()));
  if (buf.size() < startPos) return -1;
  size_t endPos = std::min(maxPos, buf.size());
  if (endPos < startPos || endPos - startPos < markLength + macLength) return -1;

  if (fromTail) {
    size_t pos = endPos - markLength - macLength;
    return crypto::ConstantTimeEqual(buf.subspan(pos, markLength), mark) ? static_cast<int64_t>(pos)
                                                                         : -1;
  }
  auto window = buf.subspan(startPos, endPos - startPos);
  auto it = std::search(window.begin(), window.end(), mark.begin(), mark.end());
  if (it == window.end()) return -1;
  size_t pos = startPos + static_cast<size_t>(it - window.begin());
  if (pos + markLength + macLength > endPos) return -1;
  return static_cast<int64_t>(pos);
}

std::vector<uint8_t> makePad(size_t padLen) {
  std::vector<uint8_t> pad(padLen);
  common::csrand::Bytes(pad);
  return pad;
}

// ---- client ----

clientHandshake::clientHandshake(const ntor::NodeID& nodeID, const ntor::PublicKey& serverIdentity,
                                 const ntor::Keypair& sessionKey, WallClock clock)
    : keypair_(sessionKey),
      nodeID_(nodeID),
      serverIdentity_(serverIdentity),
      padLen_(
          static_cast<size_t>(common::csrand::IntRange(clientMinPadLength, clientMaxPadLength))),
      macKey_(macKeyOf(serverIdentity, nodeID)),
      clock_(std::move(clock)) {}

Result<std::vector<uint8_t>> clientHandshake::generateHandshake() {
  const auto& rep = keypair_.Representative()->bytes;
  auto mark = hmac16(macKey_, {rep});
  auto pad = makePad(padLen_);

  std::vector<uint8_t> msg;
  msg.reserve(representativeLength + padLen_ + markLength + macLength);
  msg.insert(msg.end(), rep.begin(), rep.end());
  msg.insert(msg.end(), pad.begin(), pad.end());
  msg.insert(msg.end(), mark.begin(), mark.end());

  epochHour_ = std::to_string(getEpochHour(clock_));
  auto mac = hmac16(macKey_, {msg, textBytes(epochHour_)});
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
    serverMark_ = hmac16(macKey_, {Bytes(rep.bytes)});
  }

  int64_t found =
      findMarkMac(*serverMark_, resp, representativeLength + authLength, maxHandshakeLength, false);
  if (found < 0) {
    if (resp.size() >= maxHandshakeLength) return Fail(ErrInvalidHandshake);
    return R::NeedMore();
  }
  size_t pos = static_cast<size_t>(found);

  auto expected = hmac16(macKey_, {resp.first(pos + markLength), textBytes(epochHour_)});
  auto received = resp.subspan(pos + markLength, macLength);
  if (!crypto::ConstantTimeEqual(expected, received)) {
    return Fail(InvalidMacError(expected, received));
  }

  auto serverPublic = serverRepresentative_->ToPublic();
  auto hr = ntor::ClientHandshake(keypair_, serverPublic, serverIdentity_, nodeID_);
  if (!hr.ok) return Fail(ErrNtorFailed);
  if (!ntor::CompareAuth(hr.auth, serverAuth_->bytes)) {
    return Fail(InvalidAuthError(hr.auth.bytes, serverAuth_->bytes));
  }
  return R::Done(hr.keySeed, pos + markLength + macLength);
}

// ---- server ----

serverHandshake::serverHandshake(const ntor::NodeID& nodeID, const ntor::Keypair& serverIdentity,
                                 const ntor::Keypair& sessionKey, WallClock clock)
    : keypair_(sessionKey),
      nodeID_(nodeID),
      serverIdentity_(serverIdentity),
      padLen_(
          static_cast<size_t>(common::csrand::IntRange(serverMinPadLength, serverMaxPadLength))),
      macKey_(macKeyOf(serverIdentity.Public(), nodeID)),
      clock_(std::move(clock)) {}

ParseResult<ntor::KeySeed> serverHandshake::parseClientHandshake(
    common::replayfilter::ReplayFilter& filter, Bytes resp) {
  using R = ParseResult<ntor::KeySeed>;
  if (resp.size() < clientMinHandshakeLength) return R::NeedMore();

  if (!clientRepresentative_) {
    ntor::Representative rep;
    std::memcpy(rep.bytes.data(), resp.data(), representativeLength);
    clientRepresentative_ = rep;
    clientMark_ = hmac16(macKey_, {Bytes(rep.bytes)});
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
    auto candidate = hmac16(macKey_, {resp.first(pos + markLength), textBytes(e)});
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

  auto clientPublic = clientRepresentative_->ToPublic();
  auto hr = ntor::ServerHandshake(clientPublic, keypair_, serverIdentity_, nodeID_);
  if (!hr.ok) return Fail(ErrNtorFailed);
  serverAuth_ = hr.auth;
  return R::Done(hr.keySeed, resp.size());
}

Result<std::vector<uint8_t>> serverHandshake::generateHandshake() {
  if (!serverAuth_) Panic("BUG: serverHandshake::generateHandshake() before a successful parse");
  const auto& rep = keypair_.Representative()->bytes;
  auto mark = hmac16(macKey_, {rep});
  auto pad = makePad(padLen_);

  std::vector<uint8_t> msg;
  msg.reserve(serverMinHandshakeLength + padLen_ + inlineSeedFrameLength);
  msg.insert(msg.end(), rep.begin(), rep.end());
  msg.insert(msg.end(), serverAuth_->bytes.begin(), serverAuth_->bytes.end());
  msg.insert(msg.end(), pad.begin(), pad.end());
  msg.insert(msg.end(), mark.begin(), mark.end());
  auto mac = hmac16(macKey_, {msg, textBytes(epochHour_)});
  msg.insert(msg.end(), mac.begin(), mac.end());
  return msg;
}

}  // namespace vp::transports::vesper
