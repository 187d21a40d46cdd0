#include "transports/brume/brume.h"

#include <vector>

#include "common/csrand/csrand.h"
#include "core/format.h"
#include "core/worker_cache.h"
#include "crypto/sha.h"

namespace vp::transports::brume {

namespace {

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Big-endian, as GetU32 reads it: a padding length of 258 is sent as 00 00 01 02.
void PutU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

std::unique_ptr<crypto::AesCtr> Stream(const KeyIv& k) {
  return std::make_unique<crypto::AesCtr>(k.key, k.iv);
}

// "shared-secret" belongs to an older form of the protocol that brume does
// not speak; every other argument is ignored.
Result<void> CheckArgs(const vp::Args& args) {
  // The key counts as given only when it has at least one value.
  auto it = args.Map().find("shared-secret");
  if (it != args.Map().end() && !it->second.empty()) {
    return Fail(Sprintf("unsupported argument '%s'", "shared-secret"));
  }
  return {};
}

class ClientFactory final : public base::ClientFactory {
 public:
  explicit ClientFactory(base::TransportPtr t) : transport_(std::move(t)) {}
  base::TransportPtr Transport() const override { return transport_; }
  Result<base::ParsedArgsPtr> ParseArgs(const vp::Args& args) const override {
    if (auto r = CheckArgs(args); !r) return Fail(r.error());
    return base::ParsedArgsPtr{};
  }
  asio::awaitable<Result<net::ConnPtr>> Dial(std::string network, std::string address,
                                             net::DialFunc dial,
                                             base::ParsedArgsPtr) const override {
    auto conn = co_await dial(std::move(network), std::move(address));
    if (!conn) co_return Fail(conn.error());
    auto bc = co_await NewClientConn(*conn);
    if (!bc) {
      (*conn)->Close();
      co_return Fail(bc.error());
    }
    co_return net::ConnPtr(std::move(*bc));
  }

 private:
  base::TransportPtr transport_;
};

class ServerFactory final : public base::ServerFactory {
 public:
  explicit ServerFactory(base::TransportPtr t) : transport_(std::move(t)) {}
  base::TransportPtr Transport() const override { return transport_; }
  std::optional<vp::Args> Args() const override { return std::nullopt; }
  asio::awaitable<Result<net::ConnPtr>> WrapConn(net::ConnPtr conn) const override {
    auto bc = co_await NewServerConn(std::move(conn));
    if (!bc) co_return Fail(bc.error());
    co_return net::ConnPtr(std::move(*bc));
  }

 private:
  base::TransportPtr transport_;
};

asio::awaitable<Result<std::shared_ptr<Conn>>> NewConn(net::ConnPtr conn, base::Role role,
                                                       std::chrono::seconds timeout) {
  auto bc = std::make_shared<Conn>(conn, role);
  if (auto d = conn->SetDeadline(net::Clock::now() + timeout); !d) co_return Fail(d.error());
  if (auto h = co_await bc->Handshake(); !h) co_return Fail(h.error());
  if (auto d = conn->SetDeadline(net::kNoDeadline); !d) co_return Fail(d.error());
  co_return bc;
}

}  // namespace

Result<base::ClientFactoryPtr> Transport::ClientFactory(const std::string&) const {
  return std::make_shared<brume::ClientFactory>(shared_from_this());
}

Result<base::ServerFactoryPtr> Transport::ServerFactory(
    const std::string&, const std::optional<vp::Args>& options) const {
  if (options) {
    if (auto r = CheckArgs(*options); !r) return Fail(r.error());
  }
  return std::make_shared<brume::ServerFactory>(shared_from_this());
}

base::TransportPtr NewTransport() {
  return std::make_shared<Transport>();
}

KeyIv Mac(std::string_view s, std::span<const uint8_t> x) {
  crypto::Sha256Hasher h;
  h.Update(AsBytes(s));
  h.Update(x);
  h.Update(AsBytes(s));
  auto d = h.Final();
  KeyIv k;
  std::copy(d.begin(), d.begin() + kKeyLen, k.key.begin());
  std::copy(d.begin() + kKeyLen, d.end(), k.iv.begin());
  return k;
}

Conn::Conn(net::ConnPtr conn, base::Role role)
    : WrappedConn(std::move(conn)), is_initiator_(role == base::Role::kClient) {}

asio::awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  auto r = co_await inner_->Read(b);
  if (r) rx_->XorKeyStream(b.first(*r));
  co_return r;
}

std::optional<Result<size_t>> Conn::TryRead(std::span<uint8_t> b) {
  auto r = inner_->TryRead(b);
  if (r && *r) rx_->XorKeyStream(b.first(**r));
  return r;
}

namespace {

// Ciphertext buffers a worker's connections have finished writing, kept for
// the next write so that a busy connection does not go to the allocator for
// every chunk, while an idle one holds none. A connection stays on its
// worker, so a buffer goes back to the cache of the thread it came from.
// Sized for the relay's chunks: a quarter megabyte a worker at most, which
// stays for good once a burst has filled it.
struct OutBufferTag {};
using OutCache = ByteBufferCache<OutBufferTag, 4, 64 << 10>;

}  // namespace

asio::awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  if (auto sent = co_await unsent_.Wait(Executor()); !sent) co_return Fail(sent.error());
  std::vector<uint8_t> out = OutCache::Take(b.size());
  tx_->XorKeyStream(b, out);
  auto w = co_await inner_->Write(out);
  OutCache::Give(std::move(out));
  if (!w) co_return Fail(w.error());
  co_return b.size();
}

std::optional<Result<size_t>> Conn::TryWrite(std::span<const uint8_t> b) {
  return unsent_.TryWrite<OutCache>(*this, inner_, b, [&](std::vector<uint8_t>& out) {
    tx_->XorKeyStream(b, out);
    return Result<void>{};
  });
}

asio::awaitable<Result<void>> Conn::Flush() {
  return unsent_.Wait(Executor());
}

asio::awaitable<Result<void>> Conn::Handshake() {
  std::array<uint8_t, kSeedLen> seed;
  common::csrand::Bytes(seed);
  tx_ = Stream(Mac(is_initiator_ ? kInitiatorPadString : kResponderPadString, seed));

  const auto pad_len = static_cast<uint32_t>(common::csrand::IntRange(0, kMaxPadding));
  std::vector<uint8_t> blob(kHsLen + pad_len);
  PutU32(blob.data(), kMagicValue);
  PutU32(blob.data() + 4, pad_len);
  common::csrand::Bytes(std::span(blob).subspan(kHsLen));
  if (auto w = co_await inner_->Write(seed); !w) co_return Fail(w.error());
  tx_->XorKeyStream(blob);
  if (auto w = co_await inner_->Write(blob); !w) co_return Fail(w.error());

  std::array<uint8_t, kSeedLen> peer_seed;
  if (auto r = co_await net::ReadFull(*inner_, peer_seed); !r) co_return Fail(r.error());
  rx_ = Stream(Mac(is_initiator_ ? kResponderPadString : kInitiatorPadString, peer_seed));
  std::array<uint8_t, kHsLen> hdr;
  if (auto r = co_await net::ReadFull(*inner_, hdr); !r) co_return Fail(r.error());
  rx_->XorKeyStream(hdr);
  const uint32_t magic = GetU32(hdr.data());
  if (magic != kMagicValue) co_return Fail(Sprintf("invalid magic value: %x", magic));
  const uint32_t peer_pad_len = GetU32(hdr.data() + 4);
  if (peer_pad_len > kMaxPadding) co_return Fail(Sprintf("padlen too long: %d", peer_pad_len));
  // The padding is read raw and dropped: the data streams replace the
  // padding stream anyway, so decrypting it would be wasted work.
  if (peer_pad_len > 0) {
    std::vector<uint8_t> discard(peer_pad_len);
    if (auto r = co_await net::ReadFull(*inner_, discard); !r) co_return Fail(r.error());
  }
  Kdf(seed, peer_seed);
  co_return Result<void>{};
}

void Conn::Kdf(std::span<const uint8_t, kSeedLen> seed,
               std::span<const uint8_t, kSeedLen> peer_seed) {
  std::array<uint8_t, 2 * kSeedLen> comb;
  auto first = is_initiator_ ? seed : peer_seed;
  auto second = is_initiator_ ? peer_seed : seed;
  std::copy(first.begin(), first.end(), comb.begin());
  std::copy(second.begin(), second.end(), comb.begin() + kSeedLen);
  KeyIv init = Mac(kInitiatorDataString, comb);
  KeyIv resp = Mac(kResponderDataString, comb);
  tx_ = Stream(is_initiator_ ? init : resp);
  rx_ = Stream(is_initiator_ ? resp : init);
}

asio::awaitable<Result<std::shared_ptr<Conn>>> NewClientConn(net::ConnPtr conn) {
  return NewConn(std::move(conn), base::Role::kClient, kClientHandshakeTimeout);
}

asio::awaitable<Result<std::shared_ptr<Conn>>> NewServerConn(net::ConnPtr conn) {
  return NewConn(std::move(conn), base::Role::kServer, kServerHandshakeTimeout);
}

}  // namespace vp::transports::brume
