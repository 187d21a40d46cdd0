#include "transports/motley/handshake_uniformdh.h"

#include <algorithm>

#include "common/csrand/csrand.h"
#include "core/clock.h"
#include "crypto/ct.h"
#include "crypto/sha.h"

namespace vp::transports::motley {

namespace {

constexpr size_t kPublicKeyLength = common::uniformdh::kSize;
constexpr size_t kMinServerHandshakeLength = kPublicKeyLength + kMarkLength + kMacLength;  // 224
// The mark must begin early enough for it and the MAC to fit in the largest message.
constexpr size_t kMarkSearchEnd = kMaxHandshakeLength - kMacLength;  // 1516

std::span<const uint8_t> TextBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

Result<DhClientHandshake> DhClientHandshake::New(std::span<const uint8_t, kSharedSecretLength> k_b,
                                                 const common::uniformdh::PrivateKey& session_key) {
  const int64_t pad_len = common::csrand::IntRange(0, kMaxDhPadLength);
  return DhClientHandshake(k_b, session_key, static_cast<size_t>(pad_len));
}

Result<std::vector<uint8_t>> DhClientHandshake::GenerateHandshake() {
  auto x = keypair_.Bytes();
  if (!x) return Fail(x.error());
  std::vector<uint8_t> msg(x->begin(), x->end());
  msg.resize(kPublicKeyLength + pad_len_);
  common::csrand::Bytes(std::span(msg).subspan(kPublicKeyLength));
  mac_.Reset();
  mac_.Update(*x);
  const auto mark = TruncatedMac(mac_);
  msg.insert(msg.end(), mark.begin(), mark.end());

  epoch_hour_ = EpochHourText(EpochHour(UnixNow()));
  mac_.Reset();
  mac_.Update(msg);
  mac_.Update(TextBytes(epoch_hour_));
  const auto tag = TruncatedMac(mac_);
  msg.insert(msg.end(), tag.begin(), tag.end());
  return msg;
}

ParseResult<SessionSeed> DhClientHandshake::ParseServerHandshake(std::span<const uint8_t> resp) {
  using R = ParseResult<SessionSeed>;
  if (resp.size() < kMinServerHandshakeLength) return R::NeedMore();
  const auto y = resp.first(kPublicKeyLength);
  if (!server_public_key_) {
    common::uniformdh::PublicKey pk;
    if (auto st = pk.SetBytes(y); !st) return Fail(st.error());
    server_public_key_ = std::move(pk);
    mac_.Reset();
    mac_.Update(y);
    server_mark_ = TruncatedMac(mac_);
  }

  // Every position is compared: the time taken does not say where the mark is.
  const auto searchable = resp.subspan(0, std::min(resp.size(), kMarkSearchEnd));
  const int64_t found =
      crypto::ConstantTimeFind(searchable.subspan(kPublicKeyLength), server_mark_);
  if (found < 0) {
    if (resp.size() >= kMaxHandshakeLength) return Fail(kErrInvalidHandshake);
    return R::NeedMore();
  }
  const size_t mark_at = kPublicKeyLength + static_cast<size_t>(found);
  const size_t end = mark_at + kMarkLength + kMacLength;
  if (resp.size() < end) return R::NeedMore();

  mac_.Reset();
  mac_.Update(resp.first(mark_at + kMarkLength));
  mac_.Update(TextBytes(epoch_hour_));
  if (!crypto::ConstantTimeEqual(TruncatedMac(mac_),
                                 resp.subspan(mark_at + kMarkLength, kMacLength))) {
    return Fail(kErrInvalidHandshake);
  }

  auto secret = common::uniformdh::Handshake(keypair_, *server_public_key_);
  if (!secret) return Fail(secret.error());
  SessionSeed seed;
  crypto::Sha256To(seed.Bytes(), secret->Bytes());
  return R::Done(std::move(seed), end);
}

}  // namespace vp::transports::motley
