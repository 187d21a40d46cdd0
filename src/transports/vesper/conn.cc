#include "transports/vesper/conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "common/csrand/csrand.h"
#include "common/ntor/ntor.h"
#include "core/format.h"
#include "core/thread_caches.h"
#include "crypto/sha.h"
#include "net/read_until.h"

namespace vp::transports::vesper {

namespace {

constexpr size_t kOkmLength = 2 * framing::KeyLength;

common::drbg::Seed IatSeedOf(std::span<const uint8_t> seed) {
  auto digest = crypto::Sha256(seed);
  auto s = common::drbg::SeedFromBytes(std::span<const uint8_t>(digest).first(24));
  if (!s) Panic(Sprintf("BUG: %s", s.error()));
  return *s;
}

std::unique_ptr<common::probdist::WeightedDist> NewDist(const common::drbg::Seed& seed, int64_t max,
                                                        bool biased) {
  return std::make_unique<common::probdist::WeightedDist>(seed, 0, max, biased);
}

}  // namespace

vesperConn::vesperConn(net::ConnPtr stream, bool is_server, const common::drbg::Seed& len_seed,
                       const std::optional<common::drbg::Seed>& iat_seed, int iat_mode,
                       bool biased_dist)
    : stream_(std::move(stream)),
      isServer_(is_server),
      lenDist_(NewDist(len_seed, framing::MaximumSegmentLength, biased_dist)),
      iatDist_(iat_seed ? NewDist(*iat_seed, maxIATDelay, biased_dist) : nullptr),
      iatMode_(iat_mode) {}

vesperConn::~vesperConn() = default;

void vesperConn::Close() {
  stream_->Close();
  if (timer_) timer_->cancel();
}

Result<void> vesperConn::SetDeadline(net::TimePoint) {
  return Fail(ErrNotSupported);
}
Result<void> vesperConn::SetReadDeadline(net::TimePoint t) {
  return stream_->SetReadDeadline(t);
}
Result<void> vesperConn::SetWriteDeadline(net::TimePoint) {
  return Fail(ErrNotSupported);
}

void vesperConn::installKeys(std::span<const uint8_t> okm) {
  auto first = okm.first(framing::KeyLength), second = okm.subspan(framing::KeyLength);
  // Each direction's 72 bytes are shared by its sender and its receiver.
  if (isServer_) {
    encoder_.emplace(second);
    decoder_.emplace(first);
  } else {
    encoder_.emplace(first);
    decoder_.emplace(second);
  }
}

// ---- handshakes ----

// Each read takes what one handshake message can be; the parsers fail once
// that much is buffered without a mark, so the cap is never reached.
constexpr net::ReadLimits kHandshakeReadLimits{.read_size = maxHandshakeLength,
                                               .max_buffered = 2 * maxHandshakeLength};

asio::awaitable<Result<void>> vesperConn::clientHandshake(const ntor::NodeID& node_id,
                                                          const ntor::PublicKey& peer_identity_key,
                                                          const ntor::Keypair& session_key,
                                                          const WallClock& clock) {
  if (isServer_) co_return Fail("clientHandshake called on server connection");

  vesper::clientHandshake hs(node_id, peer_identity_key, session_key, clock);
  auto msg = hs.generateHandshake();
  if (!msg) co_return Fail(msg.error());
  if (auto w = co_await stream_->Write(*msg); !w) co_return Fail(w.error());

  auto seed = co_await net::ReadUntil(
      *stream_, receiveBuffer_,
      [&](std::span<const uint8_t> buf) { return hs.parseServerHandshake(buf); },
      kHandshakeReadLimits);
  if (!seed) co_return Fail(seed.error());
  decodeBufferedFirst_ = !receiveBuffer_.Empty();
  if (!decodeBufferedFirst_) receiveBuffer_.Release();

  auto okm = ntor::Kdf(*seed, kOkmLength);
  installKeys(okm);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> vesperConn::serverHandshake(const serverHandshakeParams& params,
                                                          const ntor::Keypair& session_key) {
  if (!isServer_) co_return Fail("serverHandshake called on client connection");

  vesper::serverHandshake hs(params.nodeID, params.identityKey, session_key, params.clock);
  if (auto d = stream_->SetDeadline(net::Clock::now() + params.timeout); !d) {
    co_return Fail(d.error());
  }

  auto seed = co_await net::ReadUntil(
      *stream_, receiveBuffer_,
      [&](std::span<const uint8_t> buf) {
        return hs.parseClientHandshake(*params.replayFilter, buf);
      },
      kHandshakeReadLimits);
  if (!seed) co_return Fail(seed.error());
  if (params.sharedReplayFilter != nullptr) {
    // Another process of this bridge may have seen the MAC. Without an
    // answer in time the local filter's verdict stands.
    auto v = co_await params.sharedReplayFilter->TestAndSet(*hs.clientMac());
    if (v == common::sharedreplay::Verdict::kReplayed) co_return Fail(ErrReplayedHandshake);
  }
  if (receiveBuffer_.Empty()) receiveBuffer_.Release();
  if (auto d = stream_->SetDeadline(net::NoDeadline); !d) co_return Fail(d.error());

  auto okm = ntor::Kdf(*seed, kOkmLength);
  installKeys(okm);

  auto msg = hs.generateHandshake();
  if (!msg) co_return Fail(msg.error());
  // The answer and the length seed leave in one write.
  if (auto p = makePacket(*encoder_, *msg, packetTypePrngSeed, params.lenSeed.Bytes(), 0); !p) {
    co_return Fail(p.error());
  }
  if (auto w = co_await stream_->Write(*msg); !w) co_return Fail(w.error());
  co_return Result<void>{};
}

asio::awaitable<Result<std::shared_ptr<vesperConn>>> newVesperClientConn(
    net::ConnPtr conn, const clientConnParams& args) {
  auto seed = common::drbg::NewSeed();
  if (!seed) co_return Fail(seed.error());
  std::optional<common::drbg::Seed> iat_seed;
  if (args.iatMode != iatNone) iat_seed = IatSeedOf(seed->Bytes());
  auto c =
      std::make_shared<vesperConn>(conn, false, *seed, iat_seed, args.iatMode, args.biased_dist);

  if (auto d = conn->SetDeadline(net::Clock::now() + clientHandshakeTimeout); !d) {
    co_return Fail(d.error());
  }
  auto h = co_await c->clientHandshake(args.nodeID, args.publicKey, args.sessionKey, args.clock);
  if (!h) co_return Fail(h.error());
  if (auto d = conn->SetDeadline(net::NoDeadline); !d) co_return Fail(d.error());
  co_return c;
}

// ---- reading ----

std::optional<Error> vesperConn::decodeFrames(std::span<uint8_t> b, size_t& filled,
                                              bool until_payload) {
  // Every frame that is complete is opened now, where it lies; its payload
  // goes straight to the caller while there is room, then to the queue.
  while (!receiveBuffer_.Empty()) {
    if (until_payload && !receiveDecodedBuffer_.Empty()) break;
    auto d = decoder_->DecodeInPlace(receiveBuffer_);
    if (d.NeedsMore()) break;
    if (d.Failed()) return d.Err();
    auto pkt = parsePacket(d.Value());
    if (!pkt) return pkt.error();
    switch (pkt->type) {
      case packetTypePayload: {
        auto payload = pkt->payload;
        if (receiveDecodedBuffer_.Empty()) {
          size_t n = std::min(payload.size(), b.size() - filled);
          if (n != 0) std::memcpy(b.data() + filled, payload.data(), n);
          filled += n;
          payload = payload.subspan(n);
        }
        receiveDecodedBuffer_.Append(payload);
        break;
      }
      case packetTypePrngSeed:
        if (!isServer_ && pkt->payload.size() == seedPacketPayloadLength) {
          auto seed = common::drbg::SeedFromBytes(pkt->payload);
          lenDist_->Reset(*seed);
          if (iatDist_) iatDist_->Reset(IatSeedOf(pkt->payload));
        }
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

asio::awaitable<Result<void>> vesperConn::readPackets(std::span<uint8_t> b, size_t& filled,
                                                      bool until_payload) {
  std::optional<Error> net_err;
  if (decodeBufferedFirst_) {
    decodeBufferedFirst_ = false;
  } else {
    auto space = receiveBuffer_.Reserve(consumeReadSize).first(consumeReadSize);
    auto n = co_await stream_->Read(space);
    if (n) {
      receiveBuffer_.Commit(*n);
    } else {
      net_err = n.error();
    }
  }

  std::optional<Error> decode_err = decodeFrames(b, filled, until_payload);
  if (receiveBuffer_.Empty()) receiveBuffer_.Release();
  if (net_err) co_return Fail(*net_err);
  if (decode_err) co_return Fail(*decode_err);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> vesperConn::WaitReadable() {
  // Frames that carry no payload (padding, the length seed) are taken in
  // here rather than by Read: a reader that took its buffer on a readable
  // stream would otherwise hold it, idle, until the peer's next data frame.
  // The first payload stops the decoding; the frames behind it are left for
  // Read to open straight into its buffer.
  for (;;) {
    if (!receiveDecodedBuffer_.Empty() || readErr_) co_return Result<void>{};
    if (!decodeBufferedFirst_) {
      if (auto w = co_await stream_->WaitReadable(); !w) co_return w;
    }
    size_t filled = 0;
    if (auto r = co_await readPackets({}, filled, true); !r) readErr_ = r.error();
  }
}

bool vesperConn::ReadableOrNotify(ReadyHandler ready) {
  // Once the stream is readable, WaitReadable still has to look at what came
  // (it may be padding only): this only spares the wait its coroutine.
  if (!receiveDecodedBuffer_.Empty() || readErr_ || decodeBufferedFirst_) return true;
  return stream_->ReadableOrNotify(std::move(ready));
}

asio::awaitable<Result<size_t>> vesperConn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t{0};
  if (!receiveDecodedBuffer_.Empty()) {
    size_t n = receiveDecodedBuffer_.Read(b);
    if (receiveDecodedBuffer_.Empty()) {
      receiveDecodedBuffer_.Release();
      // Complete frames WaitReadable left behind fill the rest, with no
      // network read.
      if (auto err = decodeFrames(b, n, false)) readErr_ = *err;
      if (receiveBuffer_.Empty()) receiveBuffer_.Release();
    }
    co_return n;
  }
  size_t filled = 0;
  while (filled == 0 && !readErr_) {
    auto r = co_await readPackets(b, filled, false);
    if (!r) readErr_ = r.error();
  }
  if (filled != 0) co_return filled;
  co_return Fail(*readErr_);
}

// ---- writing ----

asio::awaitable<Result<void>> vesperConn::sleepFor(std::chrono::microseconds d) {
  if (d.count() == 0) co_return Result<void>{};
  if (!timer_) timer_ = std::make_unique<asio::steady_timer>(stream_->Executor());
  timer_->expires_after(d);
  auto [ec] = co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;  // a cancelled sleep (Close) makes the next write fail
  co_return Result<void>{};
}

namespace {

// Bursts a worker's connections have finished with, kept for the next write
// so that a busy connection neither holds one while idle nor goes to the
// allocator (and to fresh pages) for every write. Every worker keeps its own
// for good, so they are few and no larger than a relay chunk's burst needs
// (a 64 KiB chunk and its frames' overhead and padding).
struct BurstTag {};
using BurstCache = ThreadBufferCache<BurstTag, std::vector<uint8_t>, 2>;
constexpr size_t kLargestCachedBurst = 80 << 10;

}  // namespace

asio::awaitable<Result<size_t>> vesperConn::Write(std::span<const uint8_t> b) {
  burst_ = BurstCache::Take();
  auto r = co_await writeBurst(b);
  if (burst_.capacity() <= kLargestCachedBurst) {
    burst_.clear();
    BurstCache::Give(std::move(burst_));
  }
  std::vector<uint8_t>().swap(burst_);
  co_return r;
}

asio::awaitable<Result<size_t>> vesperConn::writeBurst(std::span<const uint8_t> b) {
  burst_.clear();
  // The whole burst at once: its payload frames and up to two padding
  // frames. Grown a frame at a time, a relay chunk's burst would double past
  // what the burst cache keeps, and be allocated, faulted in and given back
  // to the system with every write.
  const size_t frames = (b.size() + maxPacketPayloadLength - 1) / maxPacketPayloadLength;
  burst_.reserve(b.size() + frames * headerLength + 2 * framing::MaximumSegmentLength);
  for (size_t off = 0; off < b.size(); off += maxPacketPayloadLength) {
    auto chunk = b.subspan(off, std::min(maxPacketPayloadLength, b.size() - off));
    if (auto r = makePacket(*encoder_, burst_, packetTypePayload, chunk, 0); !r) {
      co_return Fail(r.error());
    }
  }
  if (iatMode_ != iatParanoid) {
    if (auto r = padBurst(*encoder_, burst_, lenDist_->Sample()); !r) co_return Fail(r.error());
  }

  if (iatMode_ == iatNone) {
    if (auto w = co_await stream_->Write(burst_); !w) co_return Fail(w.error());
    co_return b.size();
  }

  size_t off = 0;
  // A distribution can, rarely, be able to yield nothing but 0; after this
  // many zero targets in a row a paranoid write falls back to one segment.
  constexpr int max_zero_targets = 64;
  int zero_targets = 0;
  while (off < burst_.size()) {
    size_t n;
    if (iatMode_ == iatEnabled) {
      n = std::min(framing::MaximumSegmentLength, burst_.size() - off);
    } else {
      int64_t target = lenDist_->Sample();
      if (target == 0) {
        if (++zero_targets < max_zero_targets) continue;
        target = static_cast<int64_t>(framing::MaximumSegmentLength);
      }
      zero_targets = 0;
      size_t remaining = burst_.size() - off;
      if (remaining < static_cast<size_t>(target)) {
        // Padding is relative to what is left of the burst.
        burst_.erase(burst_.begin(), burst_.begin() + static_cast<ptrdiff_t>(off));
        off = 0;
        if (auto r = padBurst(*encoder_, burst_, target); !r) co_return Fail(r.error());
        if (burst_.size() != static_cast<size_t>(target)) continue;
        remaining = burst_.size();
      }
      n = std::min(static_cast<size_t>(target), remaining);
    }
    auto delay = std::chrono::microseconds(iatDist_->Sample() * 100);
    auto w = co_await stream_->Write(std::span<const uint8_t>(burst_).subspan(off, n));
    if (!w) co_return Fail(w.error());
    off += n;
    if (auto s = co_await sleepFor(delay); !s) co_return Fail(s.error());
  }
  co_return b.size();
}

}  // namespace vp::transports::vesper
