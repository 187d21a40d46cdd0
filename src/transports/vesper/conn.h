// Conn: the stream a vesper client or bridge hands to the relay.
//
// User bytes travel in packets (packet.h), packets in frames (framing.h),
// frames in the underlying TCP stream. Every Write is padded so that the
// lengths on the wire follow the bridge's length distribution; in the two
// inter-arrival-time modes the bytes are also cut into separately timed
// writes. The bridge sends the seed of its distribution in a PRNG-seed
// packet, and the client re-shapes its own writes from then on.
//
// One task reads and one task writes at a time (the relay's two
// directions). Only the two distributions are shared between them, and they
// lock themselves.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "common/drbg/drbg.h"
#include "common/ntor/ntor.h"
#include "common/probdist/probdist.h"
#include "common/replayfilter/replayfilter.h"
#include "net/conn.h"
#include "net/unsent.h"
#include "transports/base/base.h"
#include "transports/vesper/framing/framing.h"
#include "transports/vesper/handshake_ntor.h"
#include "transports/vesper/packet.h"
#include "transports/vesper/sharedreplay/shared_replay.h"

namespace vp::transports::vesper {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kClientHandshakeTimeout{60};
inline constexpr std::chrono::seconds kServerHandshakeTimeout{30};

// What the bridge side of the exchange needs from its factory.
struct ServerHandshakeParams {
  ntor::NodeId node_id;
  // The factory's, which outlives the connection.
  const ntor::Keypair* identity_key;
  common::replayfilter::ReplayFilter* replay_filter;
  common::drbg::Seed len_seed;
  WallClock clock;
  std::chrono::nanoseconds timeout = kServerHandshakeTimeout;
  // Asked after the local filter has found the MAC fresh; null when the
  // bridge runs alone.
  transports::vesper::sharedreplay::SharedReplayFilter* shared_replay_filter = nullptr;
  // What a client must send ahead of its message ("prefix"); empty: nothing.
  std::span<const uint8_t> prefix;
};

// The parsed bridge arguments of a client connection.
struct ClientConnParams {
  ntor::NodeId node_id;
  ntor::PublicKey public_key;
  ntor::Keypair session_key;
  int iat_mode = kIatNone;
  WallClock clock;
  // Biased weights for the length and delay tables (-vesper-distBias).
  bool biased_dist = false;
  // Sent ahead of the handshake, in the same write ("prefix").
  std::vector<uint8_t> prefix;
};

class Conn final : public net::Conn, public std::enable_shared_from_this<Conn> {
 public:
  // The fields before the handshake. `iat_seed` is present exactly when
  // iat_mode is not 0. `biased_dist` selects the biased weights for the
  // length and delay tables; a client and a bridge shape alike only when
  // they agree on it.
  Conn(net::ConnPtr stream, base::Role role, const common::drbg::Seed& len_seed,
       const std::optional<common::drbg::Seed>& iat_seed, int iat_mode, bool biased_dist = false);
  ~Conn() override;

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  void Close() override;
  std::string LocalAddr() const override { return stream_->LocalAddr(); }
  std::string RemoteAddr() const override { return stream_->RemoteAddr(); }
  // Write deadlines cannot be honoured once a frame is half sent: refused
  // with ErrNotSupported (ENOTSUP), as is SetDeadline.
  Result<void> SetDeadline(net::TimePoint t) override;
  Result<void> SetReadDeadline(net::TimePoint t) override;
  Result<void> SetWriteDeadline(net::TimePoint t) override;
  asio::any_io_executor Executor() const override { return stream_->Executor(); }
  // Ready at once while decoded bytes wait; otherwise once a frame with
  // payload has come (or the stream has ended or failed).
  asio::awaitable<Result<void>> WaitReadable() override;
  bool ReadableOrNotify(ReadyHandler ready) override;
  // Ends a wait on the stream; a Read it ends fails the connection's reads
  // for good, as any failure of the stream inside a frame does.
  void CancelRead() override { stream_->CancelRead(); }
  std::optional<Result<size_t>> TryRead(std::span<uint8_t> b) override;
  // Takes all of b, sealed and padded as Write would, in inter-arrival-time
  // mode 0 (the other modes time their writes): what the stream does not
  // take at once is sent in the background, and Write and Flush wait for it.
  std::optional<Result<size_t>> TryWrite(std::span<const uint8_t> b) override;
  asio::awaitable<Result<void>> Flush() override;

  // The network exchanges; on success the encoder and decoder are installed.
  asio::awaitable<Result<void>> ClientHandshake(const ntor::NodeId& node_id,
                                                const ntor::PublicKey& peer_identity_key,
                                                ntor::Keypair session_key,
                                                const WallClock& clock = {},
                                                std::span<const uint8_t> prefix = {});
  asio::awaitable<Result<void>> ServerHandshake(const ServerHandshakeParams& params,
                                                ntor::Keypair session_key);

  const net::ConnPtr& Stream() const { return stream_; }
  bool IsServer() const { return is_server_; }
  int IatMode() const { return iat_mode_; }
  common::probdist::WeightedDist& LenDist() { return *len_dist_; }

 private:
  // How far one decoding goes: every complete frame, or up to the first
  // that leaves payload queued.
  enum class Decode { kAll, kUntilPayload };

  // Every complete frame in receive_buffer_ decoded: payload into b from
  // b[filled] on, advancing filled, and what does not fit into
  // receive_decoded_buffer_; with kUntilPayload, no frame after the first
  // that leaves payload in receive_decoded_buffer_.
  std::optional<Error> DecodeFrames(std::span<uint8_t> b, size_t& filled, Decode decode);
  // One network read (unless bytes are already buffered), then DecodeFrames.
  asio::awaitable<Result<void>> ReadPackets(std::span<uint8_t> b, size_t& filled, Decode decode);
  // What a network read brought (its bytes are in receive_buffer_; or
  // `net_err`), decoded; the network's failure first, then decoding's.
  Result<void> DecodeRead(std::optional<Error> net_err, std::span<uint8_t> b, size_t& filled,
                          Decode decode);
  // Decoded payload into b, then what complete frames behind it hold.
  size_t ReadDecoded(std::span<uint8_t> b);
  asio::awaitable<Result<size_t>> WriteBurst(std::span<const uint8_t> b);
  // b's payload frames and the padding after them, into `burst`.
  Result<void> SealBurst(std::span<const uint8_t> b, std::vector<uint8_t>& burst);
  asio::awaitable<Result<void>> SleepFor(std::chrono::microseconds d);
  void InstallKeys(std::span<const uint8_t> okm);

  net::ConnPtr stream_;
  bool is_server_;
  std::unique_ptr<common::probdist::WeightedDist> len_dist_;
  std::unique_ptr<common::probdist::WeightedDist> iat_dist_;
  int iat_mode_;
  // Both queues hold storage only while bytes are in them (part of a frame,
  // payload the caller had no room for): an idle connection owns none.
  ByteQueue receive_buffer_;
  ByteQueue receive_decoded_buffer_;
  std::optional<framing::Encoder> encoder_;
  std::optional<framing::Decoder> decoder_;

  // Reader side.
  std::optional<Error> read_err_;
  // Bytes the client's handshake read past the answer (the seed frame,
  // perhaps data): decoded before the first network read, so data the
  // bridge sent at once is never held back waiting for more.
  bool decode_buffered_first_ = false;
  // Writer side. Write's burst is built and freed within each Write
  // (TryWrite's within unsent_, which also sends the part of one the stream
  // did not take at once).
  std::vector<uint8_t> burst_;
  net::UnsentBytes unsent_;
  // Made on the first inter-arrival delay: a connection without them holds
  // no timer.
  std::unique_ptr<asio::steady_timer> timer_;
};

// The client's constructor: shapes with a fresh seed of its own until the
// bridge's arrives, runs the exchange under a 60 s deadline.
asio::awaitable<Result<std::shared_ptr<Conn>>> NewClientConn(net::ConnPtr conn,
                                                             const ClientConnParams& args);

}  // namespace vp::transports::vesper
