// The vesper transport: its client and bridge factories.
//
// Client arguments (from the SOCKS5 credentials): "cert" (or "node-id" and
// "public-key"), "iat-mode" and, when the bridge asks for one, "prefix".
// Bridge options: none, in which case the identity comes from (or is created
// in) "vesper_state.json"; or "private-key", "node-id" and "drbg-seed"
// together; "iat-mode" and "prefix" (see prefix.h) may be given either way.
//
// With -vesper-replay_redis URL, the bridge also records every handshake MAC
// in a Redis server shared with the other processes of the same identity
// (the same vesper_state.json), so that a handshake answered by one is
// refused by all (see common/sharedreplay).
//
// A bridge that cannot verify a client's handshake never answers: it keeps
// the connection open, swallowing bytes, until a per-bridge delay (30 to 89 s
// after connecting, fixed by the bridge's seed) and then closes it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "common/drbg/drbg.h"
#include "common/ntor/ntor.h"
#include "common/probdist/probdist.h"
#include "common/replayfilter/replayfilter.h"
#include "crypto/locked_memory.h"
#include "transports/base/base.h"
#include "transports/vesper/conn.h"
#include "transports/vesper/handshake_ntor.h"
#include "transports/vesper/sharedreplay/shared_replay.h"
#include "transports/vesper/statefile.h"

namespace vp::transports::vesper {

inline constexpr const char* kTransportName = "vesper";
inline constexpr std::chrono::hours kReplayTtl{3};
inline constexpr int kMaxCloseDelay = 60;

// The program options vesper takes.
struct Options {
  // Biased weights for every length and delay table (-vesper-distBias).
  bool dist_bias = false;
  // The Redis server of a replay filter shared with the bridge's other
  // processes (-vesper-replay_redis URL); empty for none.
  std::string replay_redis;
  // Where the shared filter tells of its outages and recoveries.
  base::Reporter report;
};

// The vesper Transport, for the registry.
base::TransportPtr NewTransport(Options options = {});

struct ClientArgs final : base::ParsedArgs {
  ntor::NodeId node_id;
  ntor::PublicKey public_key;
  ntor::Keypair session_key{ntor::PublicKey{}, ntor::PrivateKey{}};
  int iat_mode = kIatNone;
  // The bridge's "prefix", sent ahead of the handshake; empty for none.
  std::vector<uint8_t> prefix;
};

class ClientFactory final : public base::ClientFactory {
 public:
  // `clock` replaces the wall clock of the handshake (tests run clients an
  // hour off with it).
  explicit ClientFactory(base::TransportPtr transport, WallClock clock = {},
                         bool biased_dist = false)
      : transport_(std::move(transport)), clock_(std::move(clock)), biased_dist_(biased_dist) {}

  base::TransportPtr Transport() const override { return transport_; }
  Result<base::ParsedArgsPtr> ParseArgs(const vp::Args& args) const override;
  asio::awaitable<Result<net::ConnPtr>> Dial(std::string network, std::string address,
                                             net::DialFunc dial,
                                             base::ParsedArgsPtr args) const override;
  std::string HandshakeFailureHint(const Error& err) const override;

 private:
  base::TransportPtr transport_;
  WallClock clock_;
  bool biased_dist_;
};

// What tests change to run a bridge against a shifted clock or with its
// time-outs compressed. The defaults are the real behaviour.
struct ServerFactoryOptions {
  WallClock clock;
  std::chrono::nanoseconds handshake_timeout = kServerHandshakeTimeout;
  // Replaces the per-bridge close delay drawn from the seed.
  std::optional<std::chrono::nanoseconds> close_delay;
  // Options::dist_bias of the transport.
  bool biased_dist = false;
  // The Redis server of a replay filter shared with the other processes of
  // this identity (Options::replay_redis of the transport); unset or empty
  // means no shared filter.
  std::optional<std::string> replay_redis;
  // The longest a handshake waits for the shared filter.
  std::chrono::milliseconds shared_replay_timeout{100};
  // Options::report of the transport.
  base::Reporter report;
};

class ServerFactory final : public base::ServerFactory {
 public:
  static Result<std::shared_ptr<ServerFactory>> New(base::TransportPtr transport,
                                                    const std::string& state_dir,
                                                    const vp::Args& options,
                                                    ServerFactoryOptions opts = {});

  base::TransportPtr Transport() const override { return transport_; }
  std::optional<vp::Args> Args() const override { return args_; }
  asio::awaitable<Result<net::ConnPtr>> WrapConn(net::ConnPtr conn) const override;

  // Whole seconds, 0..59: the bridge's share of the delayed close.
  int CloseDelay() const { return close_delay_; }
  const ServerState& State() const { return *state_; }

 private:
  ServerFactory() = default;
  asio::awaitable<void> CloseAfterDelay(net::ConnPtr conn, net::TimePoint start_time) const;

  base::TransportPtr transport_;
  vp::Args args_;
  // The identity, in memory of its own: locked, left out of core dumps.
  crypto::LockedPtr<ServerState> state_;
  std::optional<common::drbg::Seed> iat_seed_;
  // The shapes every connection of this bridge draws its lengths and
  // delays from, held for the factory's life: the tables are shared by
  // seed only while some distribution holds them, and a bridge whose
  // connections come one at a time would otherwise build them anew for
  // each.
  std::vector<std::unique_ptr<common::probdist::WeightedDist>> shapes_;
  // Locks itself; shared by every connection of the bridge.
  std::unique_ptr<common::replayfilter::ReplayFilter> replay_filter_;
  // Other processes of this identity, through Redis; null when alone.
  std::unique_ptr<transports::vesper::sharedreplay::SharedReplayFilter> shared_replay_filter_;
  int close_delay_ = 0;
  ServerFactoryOptions opts_;
};

// The closing delay a bridge with this seed uses, in whole seconds.
int CloseDelayOf(const common::drbg::Seed& drbg_seed);

}  // namespace vp::transports::vesper
