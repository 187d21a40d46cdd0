#include "transports/vesper/conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "common/csrand/csrand.h"
#include "common/ntor/ntor.h"
#include "core/format.h"
#include "core/worker_cache.h"
#include "crypto/sha.h"
#include "net/read_until.h"
#include "transports/vesper/prefix.h"

namespace vp::transports::vesper {

namespace {

constexpr size_t kOkmLength = 2 * framing::kKeyLength;

common::drbg::Seed IatSeedOf(std::span<const uint8_t> seed) {
  auto digest = crypto::Sha256(seed);
  auto s = common::drbg::SeedFromBytes(std::span<const uint8_t>(digest).first(24));
  if (!s) Panic(Sprintf("BUG: %s", s.error()));
  return *s;
}

std::unique_ptr<common::probdist::WeightedDist> NewDist(const common::drbg::Seed& seed, int64_t max,
                                                        bool biased) {
  return std::make_unique<common::probdist::WeightedDist>(
      seed, 0, max, biased ? common::probdist::Bias::kBiased : common::probdist::Bias::kNone);
}

}  // namespace

Conn::Conn(net::ConnPtr stream, base::Role role, const common::drbg::Seed& len_seed,
           const std::optional<common::drbg::Seed>& iat_seed, int iat_mode, bool biased_dist)
    : stream_(std::move(stream)),
      is_server_(role == base::Role::kServer),
      len_dist_(NewDist(len_seed, framing::kMaximumSegmentLength, biased_dist)),
      iat_dist_(iat_seed ? NewDist(*iat_seed, kMaxIatDelay, biased_dist) : nullptr),
      iat_mode_(iat_mode) {}

Conn::~Conn() = default;

void Conn::Close() {
  stream_->Close();
  if (timer_) timer_->cancel();
}

Result<void> Conn::SetDeadline(net::TimePoint) {
  return Fail(kErrNotSupported);
}
Result<void> Conn::SetReadDeadline(net::TimePoint t) {
  return stream_->SetReadDeadline(t);
}
Result<void> Conn::SetWriteDeadline(net::TimePoint) {
  return Fail(kErrNotSupported);
}

void Conn::InstallKeys(std::span<const uint8_t> okm) {
  auto first = okm.first(framing::kKeyLength), second = okm.subspan(framing::kKeyLength);
  // Each direction's 72 bytes are shared by its sender and its receiver.
  if (is_server_) {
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
constexpr net::ReadLimits kHandshakeReadLimits{.read_size = kMaxHandshakeLength,
                                               .max_buffered = 2 * kMaxHandshakeLength};

asio::awaitable<Result<void>> Conn::ClientHandshake(const ntor::NodeId& node_id,
                                                    const ntor::PublicKey& peer_identity_key,
                                                    ntor::Keypair session_key,
                                                    const WallClock& clock,
                                                    std::span<const uint8_t> prefix) {
  if (is_server_) co_return Fail("clientHandshake called on server connection");

  vesper::ClientHandshake hs(node_id, peer_identity_key, std::move(session_key), clock);
  auto msg = hs.GenerateHandshake();
  if (!msg) co_return Fail(msg.error());
  // The bridge's prefix and the message leave in one write.
  if (!prefix.empty()) msg->insert(msg->begin(), prefix.begin(), prefix.end());
  if (auto w = co_await stream_->Write(*msg); !w) co_return Fail(w.error());

  auto seed = co_await net::ReadUntil(
      *stream_, receive_buffer_,
      [&](std::span<const uint8_t> buf) { return hs.ParseServerHandshake(buf); },
      kHandshakeReadLimits);
  if (!seed) co_return Fail(seed.error());
  decode_buffered_first_ = !receive_buffer_.Empty();
  if (!decode_buffered_first_) receive_buffer_.Release();

  auto okm = ntor::Kdf(*seed, kOkmLength);
  InstallKeys(okm.Bytes());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Conn::ServerHandshake(const ServerHandshakeParams& params,
                                                    ntor::Keypair session_key) {
  if (!is_server_) co_return Fail("serverHandshake called on client connection");

  vesper::ServerHandshake hs(params.node_id, *params.identity_key, std::move(session_key),
                             params.clock);
  if (auto d = stream_->SetDeadline(net::Clock::now() + params.timeout); !d) {
    co_return Fail(d.error());
  }

  auto seed = co_await net::ReadUntil(
      *stream_, receive_buffer_,
      [&](std::span<const uint8_t> buf) {
        return AfterPrefix<ntor::KeySeed>(params.prefix, buf, [&](std::span<const uint8_t> msg) {
          return hs.ParseClientHandshake(*params.replay_filter, msg);
        });
      },
      kHandshakeReadLimits);
  if (!seed) co_return Fail(seed.error());
  if (params.shared_replay_filter != nullptr) {
    // Another process of this bridge may have seen the MAC. Without an
    // answer in time the local filter's verdict stands.
    auto v = co_await params.shared_replay_filter->TestAndSet(*hs.ClientMac());
    if (v == transports::vesper::sharedreplay::Verdict::kReplayed)
      co_return Fail(kErrReplayedHandshake);
  }
  if (receive_buffer_.Empty()) receive_buffer_.Release();
  if (auto d = stream_->SetDeadline(net::kNoDeadline); !d) co_return Fail(d.error());

  auto okm = ntor::Kdf(*seed, kOkmLength);
  InstallKeys(okm.Bytes());

  auto msg = hs.GenerateHandshake();
  if (!msg) co_return Fail(msg.error());
  // The answer and the length seed leave in one write.
  if (auto p = MakePacket(*encoder_, *msg, kPacketTypePrngSeed, params.len_seed.Bytes(), 0); !p) {
    co_return Fail(p.error());
  }
  if (auto w = co_await stream_->Write(*msg); !w) co_return Fail(w.error());
  co_return Result<void>{};
}

asio::awaitable<Result<std::shared_ptr<Conn>>> NewClientConn(net::ConnPtr conn,
                                                             const ClientConnParams& args) {
  auto seed = common::drbg::NewSeed();
  if (!seed) co_return Fail(seed.error());
  std::optional<common::drbg::Seed> iat_seed;
  if (args.iat_mode != kIatNone) iat_seed = IatSeedOf(seed->Bytes());
  auto c = std::make_shared<Conn>(conn, base::Role::kClient, *seed, iat_seed, args.iat_mode,
                                  args.biased_dist);

  if (auto d = conn->SetDeadline(net::Clock::now() + kClientHandshakeTimeout); !d) {
    co_return Fail(d.error());
  }
  auto h = co_await c->ClientHandshake(args.node_id, args.public_key, args.session_key.Clone(),
                                       args.clock, args.prefix);
  if (!h) co_return Fail(h.error());
  if (auto d = conn->SetDeadline(net::kNoDeadline); !d) co_return Fail(d.error());
  co_return c;
}

// ---- reading ----

std::optional<Error> Conn::DecodeFrames(std::span<uint8_t> b, size_t& filled, Decode decode) {
  // Every frame that is complete is opened now, where it lies; its payload
  // goes straight to the caller while there is room, then to the queue.
  while (!receive_buffer_.Empty()) {
    if (decode == Decode::kUntilPayload && !receive_decoded_buffer_.Empty()) break;
    auto d = decoder_->DecodeInPlace(receive_buffer_);
    if (d.NeedsMore()) break;
    if (d.Failed()) return d.Err();
    auto pkt = ParsePacket(d.Value());
    if (!pkt) return pkt.error();
    switch (pkt->type) {
      case kPacketTypePayload: {
        auto payload = pkt->payload;
        if (receive_decoded_buffer_.Empty()) {
          size_t n = std::min(payload.size(), b.size() - filled);
          if (n != 0) std::memcpy(b.data() + filled, payload.data(), n);
          filled += n;
          payload = payload.subspan(n);
        }
        receive_decoded_buffer_.Append(payload);
        break;
      }
      case kPacketTypePrngSeed:
        if (!is_server_ && pkt->payload.size() == kSeedPacketPayloadLength) {
          auto seed = common::drbg::SeedFromBytes(pkt->payload);
          len_dist_->Reset(*seed);
          if (iat_dist_) iat_dist_->Reset(IatSeedOf(pkt->payload));
        }
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

Result<void> Conn::DecodeRead(std::optional<Error> net_err, std::span<uint8_t> b, size_t& filled,
                              Decode decode) {
  std::optional<Error> decode_err = DecodeFrames(b, filled, decode);
  if (receive_buffer_.Empty()) receive_buffer_.Release();
  if (net_err) return Fail(*net_err);
  if (decode_err) return Fail(*decode_err);
  return {};
}

asio::awaitable<Result<void>> Conn::ReadPackets(std::span<uint8_t> b, size_t& filled,
                                                Decode decode) {
  std::optional<Error> net_err;
  if (decode_buffered_first_) {
    decode_buffered_first_ = false;
  } else {
    auto space = receive_buffer_.Reserve(kConsumeReadSize).first(kConsumeReadSize);
    auto n = co_await stream_->Read(space);
    if (n) {
      receive_buffer_.Commit(*n);
    } else {
      net_err = n.error();
    }
  }
  co_return DecodeRead(std::move(net_err), b, filled, decode);
}

asio::awaitable<Result<void>> Conn::WaitReadable() {
  // Frames that carry no payload (padding, the length seed) are taken in
  // here rather than by Read: a reader that took its buffer on a readable
  // stream would otherwise hold it, idle, until the peer's next data frame.
  // The first payload stops the decoding; the frames behind it are left for
  // Read to open straight into its buffer.
  for (;;) {
    if (!receive_decoded_buffer_.Empty() || read_err_) co_return Result<void>{};
    if (!decode_buffered_first_) {
      if (auto w = co_await stream_->WaitReadable(); !w) co_return w;
    }
    size_t filled = 0;
    if (auto r = co_await ReadPackets({}, filled, Decode::kUntilPayload); !r) read_err_ = r.error();
  }
}

bool Conn::ReadableOrNotify(ReadyHandler ready) {
  // Once the stream is readable, WaitReadable still has to look at what came
  // (it may be padding only): this only spares the wait its coroutine.
  if (!receive_decoded_buffer_.Empty() || read_err_ || decode_buffered_first_) return true;
  return stream_->ReadableOrNotify(std::move(ready));
}

size_t Conn::ReadDecoded(std::span<uint8_t> b) {
  size_t n = receive_decoded_buffer_.Read(b);
  if (receive_decoded_buffer_.Empty()) {
    receive_decoded_buffer_.Release();
    // Complete frames WaitReadable left behind fill the rest, with no
    // network read.
    if (auto err = DecodeFrames(b, n, Decode::kAll)) read_err_ = *err;
    if (receive_buffer_.Empty()) receive_buffer_.Release();
  }
  return n;
}

asio::awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t{0};
  if (!receive_decoded_buffer_.Empty()) co_return ReadDecoded(b);
  size_t filled = 0;
  while (filled == 0 && !read_err_) {
    auto r = co_await ReadPackets(b, filled, Decode::kAll);
    if (!r) read_err_ = r.error();
  }
  if (filled != 0) co_return filled;
  co_return Fail(*read_err_);
}

std::optional<Result<size_t>> Conn::TryRead(std::span<uint8_t> b) {
  if (b.empty()) return size_t{0};
  if (!receive_decoded_buffer_.Empty()) return ReadDecoded(b);
  size_t filled = 0;
  // As Read, with the stream's own non-waiting reads: frames without
  // payload are taken in on the way, and a frame still partly on its way
  // stays buffered for the Read that follows.
  while (filled == 0 && !read_err_) {
    std::optional<Error> net_err;
    if (decode_buffered_first_) {
      decode_buffered_first_ = false;
    } else {
      auto space = receive_buffer_.Reserve(kConsumeReadSize).first(kConsumeReadSize);
      auto n = stream_->TryRead(space);
      if (!n) {
        if (receive_buffer_.Empty()) receive_buffer_.Release();
        return std::nullopt;
      }
      if (*n) {
        receive_buffer_.Commit(**n);
      } else {
        net_err = n->error();
      }
    }
    if (auto r = DecodeRead(std::move(net_err), b, filled, Decode::kAll); !r) read_err_ = r.error();
  }
  if (filled != 0) return filled;
  return Fail(*read_err_);
}

// ---- writing ----

asio::awaitable<Result<void>> Conn::SleepFor(std::chrono::microseconds d) {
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
using BurstCache = ByteBufferCache<BurstTag, 2, 80 << 10>;

}  // namespace

asio::awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  if (auto sent = co_await unsent_.Wait(Executor()); !sent) co_return Fail(sent.error());
  burst_ = BurstCache::Take(0);
  auto r = co_await WriteBurst(b);
  BurstCache::Give(std::move(burst_));
  co_return r;
}

std::optional<Result<size_t>> Conn::TryWrite(std::span<const uint8_t> b) {
  if (iat_mode_ != kIatNone) return std::nullopt;
  // The frames are sealed, their nonces spent: what the stream does not
  // take now goes out in the background, ahead of anything written later.
  return unsent_.TryWrite<BurstCache>(
      *this, stream_, b, [&](std::vector<uint8_t>& burst) { return SealBurst(b, burst); });
}

asio::awaitable<Result<void>> Conn::Flush() {
  return unsent_.Wait(Executor());
}

Result<void> Conn::SealBurst(std::span<const uint8_t> b, std::vector<uint8_t>& burst) {
  burst.clear();
  // The whole burst at once: its payload frames and up to two padding
  // frames. Grown a frame at a time, a relay chunk's burst would double past
  // what the burst cache keeps, and be allocated, faulted in and given back
  // to the system with every write.
  const size_t frames = (b.size() + kMaxPacketPayloadLength - 1) / kMaxPacketPayloadLength;
  burst.reserve(b.size() + frames * kHeaderLength + 2 * framing::kMaximumSegmentLength);
  for (size_t off = 0; off < b.size(); off += kMaxPacketPayloadLength) {
    auto chunk = b.subspan(off, std::min(kMaxPacketPayloadLength, b.size() - off));
    if (auto r = MakePacket(*encoder_, burst, kPacketTypePayload, chunk, 0); !r) {
      return Fail(r.error());
    }
  }
  if (iat_mode_ != kIatParanoid) {
    if (auto r = PadBurst(*encoder_, burst, len_dist_->Sample()); !r) return Fail(r.error());
  }
  return {};
}

asio::awaitable<Result<size_t>> Conn::WriteBurst(std::span<const uint8_t> b) {
  if (auto r = SealBurst(b, burst_); !r) co_return Fail(r.error());

  if (iat_mode_ == kIatNone) {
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
    if (iat_mode_ == kIatEnabled) {
      n = std::min(framing::kMaximumSegmentLength, burst_.size() - off);
    } else {
      int64_t target = len_dist_->Sample();
      if (target == 0) {
        if (++zero_targets < max_zero_targets) continue;
        target = static_cast<int64_t>(framing::kMaximumSegmentLength);
      }
      zero_targets = 0;
      size_t remaining = burst_.size() - off;
      if (remaining < static_cast<size_t>(target)) {
        // Padding is relative to what is left of the burst.
        burst_.erase(burst_.begin(), burst_.begin() + static_cast<ptrdiff_t>(off));
        off = 0;
        if (auto r = PadBurst(*encoder_, burst_, target); !r) co_return Fail(r.error());
        if (burst_.size() != static_cast<size_t>(target)) continue;
        remaining = burst_.size();
      }
      n = std::min(static_cast<size_t>(target), remaining);
    }
    auto delay = std::chrono::microseconds(iat_dist_->Sample() * 100);
    auto w = co_await stream_->Write(std::span<const uint8_t>(burst_).subspan(off, n));
    if (!w) co_return Fail(w.error());
    off += n;
    if (auto s = co_await SleepFor(delay); !s) co_return Fail(s.error());
  }
  co_return b.size();
}

}  // namespace vp::transports::vesper
