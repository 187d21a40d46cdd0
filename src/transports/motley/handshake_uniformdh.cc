#include "transports/motley/handshake_uniformdh.h"

#include <algorithm>

#include "common/csrand/csrand.h"
#include "core/clock.h"
#include "crypto/ct.h"
#include "crypto/sha.h"

namespace vp::transports::motley {

namespace {

constexpr size_t kPublicKeyLength = common::uniformdh::Size;
constexpr size_t kMinServerHandshakeLength = kPublicKeyLength + markLength + macLength;  // 224
// The mark must begin early enough for it and the MAC to fit in the largest message.
constexpr size_t kMarkSearchEnd = maxHandshakeLength - macLength;  // 1516

std::span<const uint8_t> TextBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

Result<motleyDHClientHandshake> motleyDHClientHandshake::newDHClientHandshake(
    const motleySharedSecret& k_b, const common::uniformdh::PrivateKey& session_key) {
  const int64_t pad_len = common::csrand::IntRange(0, maxDHPadLength);
  return motleyDHClientHandshake(k_b, session_key, static_cast<size_t>(pad_len));
}

Result<std::vector<uint8_t>> motleyDHClientHandshake::generateHandshake() {
  auto x = keypair_.Bytes();
  if (!x) return Fail(x.error());
  std::vector<uint8_t> msg(x->begin(), x->end());
  msg.resize(kPublicKeyLength + padLen_);
  common::csrand::Bytes(std::span(msg).subspan(kPublicKeyLength));
  mac_.Reset();
  mac_.Update(*x);
  const auto mark = truncatedMac(mac_);
  msg.insert(msg.end(), mark.begin(), mark.end());

  epochHour_ = epochHourText(EpochHour(UnixNow()));
  mac_.Reset();
  mac_.Update(msg);
  mac_.Update(TextBytes(epochHour_));
  const auto tag = truncatedMac(mac_);
  msg.insert(msg.end(), tag.begin(), tag.end());
  return msg;
}

ParseResult<std::array<uint8_t, seedLength>> motleyDHClientHandshake::parseServerHandshake(
    std::span<const uint8_t> resp) {
  using R = ParseResult<std::array<uint8_t, seedLength>>;
  if (resp.size() < kMinServerHandshakeLength) return R::NeedMore();
  const auto y = resp.first(kPublicKeyLength);
  if (!serverPublicKey_) {
    common::uniformdh::PublicKey pk;
    if (auto st = pk.SetBytes(y); !st) return Fail(st.error());
    serverPublicKey_ = std::move(pk);
    mac_.Reset();
    mac_.Update(y);
    serverMark_ = truncatedMac(mac_);
  }

  const auto searchable = resp.subspan(0, std::min(resp.size(), kMarkSearchEnd));
  const auto it = std::search(searchable.begin() + kPublicKeyLength, searchable.end(),
                              serverMark_.begin(), serverMark_.end());
  if (it == searchable.end()) {
    if (resp.size() >= maxHandshakeLength) return Fail(ErrInvalidHandshake);
    return R::NeedMore();
  }
  const size_t mark_at = static_cast<size_t>(it - searchable.begin());
  const size_t end = mark_at + markLength + macLength;
  if (resp.size() < end) return R::NeedMore();

  mac_.Reset();
  mac_.Update(resp.first(mark_at + markLength));
  mac_.Update(TextBytes(epochHour_));
  if (!crypto::ConstantTimeEqual(truncatedMac(mac_),
                                 resp.subspan(mark_at + markLength, macLength))) {
    return Fail(ErrInvalidHandshake);
  }

  auto secret = common::uniformdh::Handshake(keypair_, *serverPublicKey_);
  if (!secret) return Fail(secret.error());
  return R::Done(crypto::Sha256(*secret), end);
}

}  // namespace vp::transports::motley
