#include "transports/nimbus/nimbus.h"

#include <algorithm>

#include "common/csrand/csrand.h"
#include "common/uniformdh/uniformdh.h"
#include "core/worker_cache.h"
#include "crypto/hmac.h"
#include "net/read_until.h"

namespace vp::transports::nimbus {

namespace uniformdh = common::uniformdh;
namespace csrand = common::csrand;

// Both sides compute the same four values, which differ only by label. Their order here must
// follow the fields of Keys: all have the same type, so a swap would still compile.
Keys Kdf(std::span<const uint8_t> shared_secret) {
  crypto::HmacSha256 mac(shared_secret);
  auto sum = [&](std::string_view msg) {
    return mac.Sum({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
  };
  return Keys{sum("Initiator obfuscated data"), sum("Initiator magic"),
              sum("Responder obfuscated data"), sum("Responder magic")};
}

namespace {

// The first 16 bytes are the AES key, the other 16 the initial counter block.
crypto::AesCtr Stream(const std::array<uint8_t, 32>& secret) {
  return crypto::AesCtr(std::span(secret).first<kKeyLen>(),
                        std::span(secret).subspan<kKeyLen, 16>());
}

// `count` random bytes followed by `tail`, for one write.
std::vector<uint8_t> Padded(size_t count, std::span<const uint8_t> head,
                            std::span<const uint8_t> tail) {
  // With a 192-byte head, a count of 100 and no tail this is 292 bytes, of which 192-291 are
  // random.
  std::vector<uint8_t> buf(head.size() + count + tail.size());
  std::copy(head.begin(), head.end(), buf.begin());
  csrand::Bytes(std::span(buf).subspan(head.size(), count));
  std::copy(tail.begin(), tail.end(), buf.begin() + static_cast<ptrdiff_t>(head.size() + count));
  return buf;
}

}  // namespace

asio::awaitable<Result<void>> Conn::Handshake() {
  auto timeout = is_initiator_ ? kClientHandshakeTimeout : kServerHandshakeTimeout;
  if (auto r = inner_->SetDeadline(net::Clock::now() + timeout); !r) co_return r;

  auto key = uniformdh::GenerateKey(csrand::Reader());
  if (!key) co_return Fail(key.error());
  auto pub = key->Bytes();
  if (!pub) co_return Fail(pub.error());
  size_t pad_len = static_cast<size_t>(csrand::IntRange(0, kMaxPadLen));
  auto hello = Padded(pad_len, *pub, {});
  if (auto w = co_await inner_->Write(hello); !w) co_return Fail(w.error());

  uniformdh::Bytes192 peer_bytes;
  if (auto r = co_await net::ReadFull(*inner_, peer_bytes); !r) co_return r;
  uniformdh::PublicKey peer;
  if (auto r = peer.SetBytes(peer_bytes); !r) co_return r;
  auto secret = uniformdh::Handshake(*key, peer);
  if (!secret) co_return Fail(secret.error());

  Keys k = Kdf(secret->Bytes());
  if (is_initiator_) {
    tx_.emplace(Stream(k.init_secret));
    rx_.emplace(Stream(k.resp_secret));
    tx_magic_ = k.init_magic;
    rx_magic_ = k.resp_magic;
  } else {
    tx_.emplace(Stream(k.resp_secret));
    rx_.emplace(Stream(k.init_secret));
    tx_magic_ = k.resp_magic;
    rx_magic_ = k.init_magic;
  }
  co_return inner_->SetDeadline(net::kNoDeadline);
}

asio::awaitable<Result<void>> Conn::FindPeerMagic() {
  // FindMagic gives up once a whole search chunk is buffered, so the cap is
  // never reached.
  auto found = co_await net::ReadUntil(
      *inner_, rx_buf_, [this](std::span<const uint8_t> buf) { return FindMagic(buf, *rx_magic_); },
      {.read_size = kMaxSearchChunk, .max_buffered = 2 * kMaxSearchChunk});
  if (!found) co_return Fail(found.error());
  co_return Result<void>{};
}

asio::awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (rx_magic_) {
    if (auto r = co_await FindPeerMagic(); !r) {
      inner_->Close();
      co_return Fail(r.error());
    }
    rx_magic_.reset();
    rx_searched_ = 0;
    if (rx_buf_.Empty()) rx_buf_.Release();
  }
  if (!rx_buf_.Empty()) co_return ReadBuffered(b);
  auto n = co_await inner_->Read(b);
  if (n) rx_->XorKeyStream(b.first(*n));
  co_return n;
}

size_t Conn::ReadBuffered(std::span<uint8_t> b) {
  size_t n = std::min(b.size(), rx_buf_.Size());
  rx_->XorKeyStream(rx_buf_.Data().first(n), b.first(n));
  rx_buf_.Consume(n);
  // The search buffer is not needed again once drained.
  if (rx_buf_.Empty()) rx_buf_.Release();
  return n;
}

std::optional<Result<size_t>> Conn::TryRead(std::span<uint8_t> b) {
  if (rx_magic_) {
    // The peer's magic is looked for in what has come, as Read looks for it
    // (FindPeerMagic), without waiting for more.
    for (;;) {
      auto found = FindMagic(rx_buf_.Data(), *rx_magic_);
      if (found.IsDone()) {
        rx_buf_.Consume(found.Consumed());
        break;
      }
      Error err = found.Failed() ? found.Err() : net::kErrReadLimit;
      if (found.NeedsMore() && rx_buf_.Size() < 2 * kMaxSearchChunk) {
        rx_searched_ = rx_buf_.Size();
        const size_t want = std::min(kMaxSearchChunk, 2 * kMaxSearchChunk - rx_buf_.Size());
        auto n = inner_->TryRead(rx_buf_.Reserve(want).first(want));
        if (!n) return std::nullopt;
        if (*n) {
          rx_buf_.Commit(**n);
          continue;
        }
        err = n->error();
      }
      inner_->Close();
      return Fail(err);
    }
    rx_magic_.reset();
    rx_searched_ = 0;
    if (rx_buf_.Empty()) rx_buf_.Release();
  }
  if (!rx_buf_.Empty()) return ReadBuffered(b);
  auto n = inner_->TryRead(b);
  if (n && *n) rx_->XorKeyStream(b.first(**n));
  return n;
}

asio::awaitable<Result<void>> Conn::WaitReadable() {
  if (rx_magic_ || !rx_buf_.Empty()) co_return Result<void>{};
  co_return co_await inner_->WaitReadable();
}

bool Conn::ReadableOrNotify(ReadyHandler ready) {
  // While the peer's magic is looked for, bytes TryRead has searched
  // without finding it make nothing readable.
  if (rx_magic_) return rx_buf_.Size() > rx_searched_ || inner_->ReadableOrNotify(std::move(ready));
  return !rx_buf_.Empty() || inner_->ReadableOrNotify(std::move(ready));
}

asio::awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  if (auto sent = co_await unsent_.Wait(Executor()); !sent) co_return Fail(sent.error());
  if (tx_magic_) {
    size_t pad_len = static_cast<size_t>(csrand::IntRange(0, kMaxPadLen));
    auto lead = Padded(pad_len, {}, *tx_magic_);
    if (auto w = co_await inner_->Write(lead); !w) {
      inner_->Close();
      co_return Fail(w.error());
    }
    tx_magic_.reset();
  }
  if (b.empty()) co_return 0;
  // The buffer lives only for this write: an idle connection holds none.
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(b.size());
  std::span<uint8_t> out(buf.get(), b.size());
  tx_->XorKeyStream(b, out);
  if (auto w = co_await inner_->Write(out); !w) co_return Fail(w.error());
  co_return b.size();
}

namespace {

// Ciphertext buffers for TryWrite, kept by each worker for its next chunk
// (see brume's).
struct OutBufferTag {};
using OutCache = ByteBufferCache<OutBufferTag, 4, 64 << 10>;

}  // namespace

std::optional<Result<size_t>> Conn::TryWrite(std::span<const uint8_t> b) {
  // The magic goes out with the first Write.
  if (tx_magic_) return std::nullopt;
  return unsent_.TryWrite<OutCache>(*this, inner_, b, [&](std::vector<uint8_t>& out) {
    tx_->XorKeyStream(b, out);
    return Result<void>{};
  });
}

asio::awaitable<Result<void>> Conn::Flush() {
  return unsent_.Wait(Executor());
}

namespace {

class ClientFactory final : public base::ClientFactory {
 public:
  explicit ClientFactory(base::TransportPtr t) : transport_(std::move(t)) {}
  base::TransportPtr Transport() const override { return transport_; }
  // Every argument list is accepted and ignored.
  Result<base::ParsedArgsPtr> ParseArgs(const Args&) const override {
    return base::ParsedArgsPtr();
  }
  asio::awaitable<Result<net::ConnPtr>> Dial(std::string network, std::string address,
                                             net::DialFunc dial,
                                             base::ParsedArgsPtr) const override {
    auto inner = co_await dial(std::move(network), std::move(address));
    if (!inner) co_return Fail(inner.error());
    auto conn = std::make_shared<Conn>(*inner, base::Role::kClient);
    if (auto r = co_await conn->Handshake(); !r) {
      (*inner)->Close();
      co_return Fail(r.error());
    }
    co_return conn;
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
    auto c = std::make_shared<Conn>(std::move(conn), base::Role::kServer);
    if (auto r = co_await c->Handshake(); !r) co_return Fail(r.error());
    co_return c;
  }

 private:
  base::TransportPtr transport_;
};

}  // namespace

Result<base::ClientFactoryPtr> Transport::ClientFactory(const std::string&) const {
  return std::make_shared<nimbus::ClientFactory>(shared_from_this());
}

Result<base::ServerFactoryPtr> Transport::ServerFactory(const std::string&,
                                                        const std::optional<vp::Args>&) const {
  return std::make_shared<nimbus::ServerFactory>(shared_from_this());
}

base::TransportPtr NewTransport() {
  return std::make_shared<Transport>();
}

}  // namespace vp::transports::nimbus
