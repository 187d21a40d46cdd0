#include "transports/nimbus/nimbus.h"

#include <algorithm>

#include "common/csrand/csrand.h"
#include "common/uniformdh/uniformdh.h"
#include "crypto/hmac.h"
#include "net/read_until.h"

namespace vp::transports::nimbus {

namespace uniformdh = common::uniformdh;
namespace csrand = common::csrand;

Keys kdf(std::span<const uint8_t> shared_secret) {
  crypto::HmacSha256 mac(shared_secret);
  auto sum = [&](std::string_view msg) {
    return mac.Sum({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
  };
  return Keys{sum("Initiator obfuscated data"), sum("Initiator magic"),
              sum("Responder obfuscated data"), sum("Responder magic")};
}

namespace {

crypto::AesCtr Stream(const std::array<uint8_t, 32>& secret) {
  return crypto::AesCtr(std::span(secret).first<keyLen>(), std::span(secret).subspan<keyLen, 16>());
}

// `count` random bytes followed by `tail`, for one write.
std::vector<uint8_t> Padded(size_t count, std::span<const uint8_t> head,
                            std::span<const uint8_t> tail) {
  std::vector<uint8_t> buf(head.size() + count + tail.size());
  std::copy(head.begin(), head.end(), buf.begin());
  csrand::Bytes(std::span(buf).subspan(head.size(), count));
  std::copy(tail.begin(), tail.end(), buf.begin() + static_cast<ptrdiff_t>(head.size() + count));
  return buf;
}

}  // namespace

asio::awaitable<Result<void>> nimbusConn::handshake() {
  auto timeout = isInitiator_ ? clientHandshakeTimeout : serverHandshakeTimeout;
  if (auto r = inner_->SetDeadline(net::Clock::now() + timeout); !r) co_return r;

  auto key = uniformdh::GenerateKey(csrand::Reader());
  if (!key) co_return Fail(key.error());
  auto pub = key->Bytes();
  if (!pub) co_return Fail(pub.error());
  size_t pad_len = static_cast<size_t>(csrand::IntRange(0, maxPadLen));
  auto hello = Padded(pad_len, *pub, {});
  if (auto w = co_await inner_->Write(hello); !w) co_return Fail(w.error());

  uniformdh::Bytes192 peer_bytes;
  if (auto r = co_await net::ReadFull(*inner_, peer_bytes); !r) co_return r;
  uniformdh::PublicKey peer;
  if (auto r = peer.SetBytes(peer_bytes); !r) co_return r;
  auto secret = uniformdh::Handshake(*key, peer);
  if (!secret) co_return Fail(secret.error());

  Keys k = kdf(*secret);
  if (isInitiator_) {
    tx_.emplace(Stream(k.initSecret));
    rx_.emplace(Stream(k.respSecret));
    txMagic_ = k.initMagic;
    rxMagic_ = k.respMagic;
  } else {
    tx_.emplace(Stream(k.respSecret));
    rx_.emplace(Stream(k.initSecret));
    txMagic_ = k.respMagic;
    rxMagic_ = k.initMagic;
  }
  co_return inner_->SetDeadline(net::NoDeadline);
}

asio::awaitable<Result<void>> nimbusConn::findPeerMagic() {
  // findMagic gives up once a whole search chunk is buffered, so the cap is
  // never reached.
  auto found = co_await net::ReadUntil(
      *inner_, rxBuf_, [this](std::span<const uint8_t> buf) { return findMagic(buf, *rxMagic_); },
      {.read_size = maxSearchChunk, .max_buffered = 2 * maxSearchChunk});
  if (!found) co_return Fail(found.error());
  co_return Result<void>{};
}

asio::awaitable<Result<size_t>> nimbusConn::Read(std::span<uint8_t> b) {
  if (rxMagic_) {
    if (auto r = co_await findPeerMagic(); !r) {
      inner_->Close();
      co_return Fail(r.error());
    }
    rxMagic_.reset();
    if (rxBuf_.Empty()) rxBuf_.Release();
  }
  if (!rxBuf_.Empty()) {
    size_t n = std::min(b.size(), rxBuf_.Size());
    rx_->XorKeyStream(rxBuf_.Data().first(n), b.first(n));
    rxBuf_.Consume(n);
    // The search buffer is not needed again once drained.
    if (rxBuf_.Empty()) rxBuf_.Release();
    co_return n;
  }
  auto n = co_await inner_->Read(b);
  if (n) rx_->XorKeyStream(b.first(*n));
  co_return n;
}

asio::awaitable<Result<void>> nimbusConn::WaitReadable() {
  if (rxMagic_ || !rxBuf_.Empty()) co_return Result<void>{};
  co_return co_await inner_->WaitReadable();
}

bool nimbusConn::ReadableOrNotify(ReadyHandler ready) {
  return rxMagic_ || !rxBuf_.Empty() || inner_->ReadableOrNotify(std::move(ready));
}

asio::awaitable<Result<size_t>> nimbusConn::Write(std::span<const uint8_t> b) {
  if (txMagic_) {
    size_t pad_len = static_cast<size_t>(csrand::IntRange(0, maxPadLen));
    auto lead = Padded(pad_len, {}, *txMagic_);
    if (auto w = co_await inner_->Write(lead); !w) {
      inner_->Close();
      co_return Fail(w.error());
    }
    txMagic_.reset();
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

class NimbusClientFactory final : public base::ClientFactory {
 public:
  explicit NimbusClientFactory(base::TransportPtr t) : transport_(std::move(t)) {}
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
    auto conn = std::make_shared<nimbusConn>(*inner, true);
    if (auto r = co_await conn->handshake(); !r) {
      (*inner)->Close();
      co_return Fail(r.error());
    }
    co_return conn;
  }

 private:
  base::TransportPtr transport_;
};

class NimbusServerFactory final : public base::ServerFactory {
 public:
  explicit NimbusServerFactory(base::TransportPtr t) : transport_(std::move(t)) {}
  base::TransportPtr Transport() const override { return transport_; }
  std::optional<vp::Args> Args() const override { return std::nullopt; }
  asio::awaitable<Result<net::ConnPtr>> WrapConn(net::ConnPtr conn) const override {
    auto c = std::make_shared<nimbusConn>(std::move(conn), false);
    if (auto r = co_await c->handshake(); !r) co_return Fail(r.error());
    co_return c;
  }

 private:
  base::TransportPtr transport_;
};

}  // namespace

Result<base::ClientFactoryPtr> Transport::ClientFactory(const std::string&) const {
  return std::make_shared<NimbusClientFactory>(shared_from_this());
}

Result<base::ServerFactoryPtr> Transport::ServerFactory(const std::string&,
                                                        const std::optional<vp::Args>&) const {
  return std::make_shared<NimbusServerFactory>(shared_from_this());
}

base::TransportPtr NewTransport() {
  return std::make_shared<Transport>();
}

}  // namespace vp::transports::nimbus
