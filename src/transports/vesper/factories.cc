#include "transports/vesper/factories.h"

#include <algorithm>
#include <climits>

#include "core/format.h"
#include "crypto/sha.h"
#include "transports/vesper/prefix.h"

namespace vp::transports::vesper {

namespace {

class Transport final : public base::Transport {
 public:
  explicit Transport(Options options) : options_(options) {}

  Result<base::ClientFactoryPtr> ClientFactory(const std::string&) const override {
    return std::make_shared<vesper::ClientFactory>(shared_from_this(), WallClock{},
                                                   options_.dist_bias);
  }
  std::string Name() const override { return kTransportName; }
  std::vector<std::string> ServerOptionKeys() const override {
    return {kNodeIdArg, kPrivateKeyArg, kSeedArg, kIatArg};
  }
  Result<base::ServerFactoryPtr> ServerFactory(
      const std::string& state_dir, const std::optional<vp::Args>& options) const override {
    ServerFactoryOptions opts;
    opts.biased_dist = options_.dist_bias;
    if (!options_.replay_redis.empty()) opts.replay_redis = options_.replay_redis;
    opts.report = options_.report;
    auto f = ServerFactory::New(shared_from_this(), state_dir, options.value_or(vp::Args{}),
                                std::move(opts));
    if (!f) return Fail(f.error());
    return *f;
  }

 private:
  Options options_;
};

}  // namespace

base::TransportPtr NewTransport(Options options) {
  return std::make_shared<Transport>(options);
}

namespace {

// A typo in a key ("iatmode") reads as a missing argument: name the keys
// vesper does not know next to the advice.
std::string WithUnknown(const vp::Args& args, std::string advice) {
  std::string unknown;
  for (const auto& [key, values] : args.Map()) {
    if (key == kCertArg || key == kNodeIdArg || key == kPublicKeyArg || key == kIatArg ||
        key == kPrefixArg) {
      continue;
    }
    unknown += (unknown.empty() ? "'" : ", '") + key + "'";
  }
  if (!unknown.empty()) advice += " (vesper does not know " + unknown + ")";
  return advice;
}

}  // namespace

// Starts a new generator from the seed on each call, so the same seed gives the same delay after a
// restart and in every process that shares it.
int CloseDelayOf(const common::drbg::Seed& drbg_seed) {
  common::drbg::HashDrbg drbg(drbg_seed);
  return static_cast<int>(common::drbg::Intn(drbg, kMaxCloseDelay));
}

// ---- client ----

Result<base::ParsedArgsPtr> ClientFactory::ParseArgs(const vp::Args& args) const {
  auto out = std::make_shared<ClientArgs>();
  if (auto cert_str = args.Get(kCertArg)) {
    auto cert = ServerCertFromString(*cert_str);
    if (!cert) {
      return Fail(cert.error().WithAdvice(
          Sprintf("cert= is %d characters long here and must be %d: copy the bridge line again, "
                  "whole",
                  cert_str->size(), kCertTextLength)));
    }
    out->node_id = cert->NodeId();
    out->public_key = cert->PublicKey();
  } else {
    auto node_id_str = args.Get(kNodeIdArg);
    // Neither form given: the bridge line most likely lost its cert, the
    // form every bridge line carries.
    if (!node_id_str) {
      return Fail(Error(Sprintf("missing argument '%s'", kCertArg))
                      .WithAdvice(WithUnknown(args,
                                              "the bridge line needs cert=, the 70 "
                                              "characters the bridge published")));
    }
    auto node_id = ntor::NodeIdFromHex(*node_id_str);
    if (!node_id) return Fail(node_id.error());
    auto pub_str = args.Get(kPublicKeyArg);
    if (!pub_str) return Fail(Sprintf("missing argument '%s'", kPublicKeyArg));
    auto pub = ntor::PublicKeyFromHex(*pub_str);
    if (!pub) return Fail(pub.error());
    out->node_id = *node_id;
    out->public_key = *pub;
  }

  auto iat_str = args.Get(kIatArg);
  if (!iat_str) {
    return Fail(Error(Sprintf("missing argument '%s'", kIatArg))
                    .WithAdvice(WithUnknown(args, "the bridge line needs iat-mode=0, 1 or 2")));
  }
  auto iat = ParseDecimal(*iat_str);
  if (!iat || *iat < kIatNone || *iat > kIatParanoid) {
    return Fail(
        Error(Sprintf("invalid iat-mode '%s'", *iat_str)).WithAdvice("iat-mode must be 0, 1 or 2"));
  }
  out->iat_mode = static_cast<int>(*iat);

  if (auto prefix_str = args.Get(kPrefixArg)) {
    auto prefix = ParsePrefix(*prefix_str);
    if (!prefix) return Fail(prefix.error());
    out->prefix = std::move(*prefix);
  }

  auto kp = ntor::NewKeypair(ntor::KeyEncoding::kElligator);
  if (!kp) return Fail(kp.error());
  out->session_key = std::move(*kp);
  return base::ParsedArgsPtr(std::move(out));
}

asio::awaitable<Result<net::ConnPtr>> ClientFactory::Dial(std::string network, std::string address,
                                                          net::DialFunc dial,
                                                          base::ParsedArgsPtr args) const {
  auto ca = std::dynamic_pointer_cast<const ClientArgs>(args);
  if (!ca) co_return Fail("invalid argument type for args");
  auto stream = co_await dial(std::move(network), std::move(address));
  if (!stream) co_return Fail(stream.error());

  ClientConnParams p{ca->node_id,  ca->public_key, ca->session_key.Clone(), ca->iat_mode, clock_,
                     biased_dist_, ca->prefix};
  auto c = co_await NewClientConn(*stream, p);
  if (!c) {
    (*stream)->Close();
    co_return Fail(c.error());
  }
  co_return net::ConnPtr(*c);
}

// A bridge that cannot read our handshake (another key, another protocol)
// never answers it: it waits, then closes the connection some time later.
std::string ClientFactory::HandshakeFailureHint(const Error& err) const {
  if (err.Timeout()) {
    return Sprintf(
        "no answer from the bridge within %d s: wrong cert, wrong address or not a vesper bridge",
        kClientHandshakeTimeout.count());
  }
  if (err.Is(kErrEof)) {
    return "the bridge closed the connection without answering the handshake: wrong cert, "
           "wrong address or not a vesper bridge";
  }
  return {};
}

// ---- server ----

Result<std::shared_ptr<ServerFactory>> ServerFactory::New(base::TransportPtr transport,
                                                          const std::string& state_dir,
                                                          const vp::Args& options,
                                                          ServerFactoryOptions opts) {
  auto st = ServerStateFromArgs(state_dir, options);
  if (!st) return Fail(st.error());

  std::shared_ptr<ServerFactory> f(new ServerFactory());
  f->transport_ = std::move(transport);
  f->state_ = crypto::MakeLocked<ServerState>(std::move(*st));
  const ServerState& state = *f->state_;
  if (state.iat_mode != kIatNone) {
    auto digest = crypto::Sha256(state.drbg_seed.Bytes());
    f->iat_seed_ = *common::drbg::SeedFromBytes(digest);
  }
  const auto bias =
      opts.biased_dist ? common::probdist::Bias::kBiased : common::probdist::Bias::kNone;
  f->shapes_.push_back(std::make_unique<common::probdist::WeightedDist>(
      state.drbg_seed, 0, framing::kMaximumSegmentLength, bias));
  if (f->iat_seed_) {
    f->shapes_.push_back(
        std::make_unique<common::probdist::WeightedDist>(*f->iat_seed_, 0, kMaxIatDelay, bias));
  }
  f->args_.Add(kCertArg, state.cert.String());
  f->args_.Add(kIatArg, std::to_string(state.iat_mode));
  if (!state.prefix.empty()) f->args_.Add(kPrefixArg, PrefixText(state.prefix));

  auto filter = common::replayfilter::ReplayFilter::New(kReplayTtl);
  if (!filter) return Fail(filter.error());
  f->replay_filter_ = std::move(*filter);
  f->close_delay_ = CloseDelayOf(state.drbg_seed);

  const std::string url = opts.replay_redis.value_or("");
  if (!url.empty()) {
    auto target = transports::vesper::redis::ParseUrl(url);
    if (!target) return Fail(target.error());
    transports::vesper::sharedreplay::SharedReplayOptions so;
    so.target = std::move(*target);
    // Every process of the identity derives the same key; Redis never sees
    // it, nor the private key it comes from.
    so.key =
        transports::vesper::sharedreplay::DeriveDigestKey(state.identity_key.Private().Bytes());
    so.ttl = std::chrono::duration_cast<std::chrono::milliseconds>(kReplayTtl);
    so.request_timeout = opts.shared_replay_timeout;
    auto shared =
        transports::vesper::sharedreplay::SharedReplayFilter::New(std::move(so), opts.report);
    if (!shared) return Fail(shared.error());
    f->shared_replay_filter_ = std::move(*shared);
  }
  f->opts_ = std::move(opts);
  return f;
}

asio::awaitable<Result<net::ConnPtr>> ServerFactory::WrapConn(net::ConnPtr conn) const {
  auto session_key = ntor::NewKeypair(ntor::KeyEncoding::kElligator);
  if (!session_key) co_return Fail(session_key.error());

  const ServerState& state = *state_;
  auto c = std::make_shared<Conn>(conn, base::Role::kServer, state.drbg_seed, iat_seed_,
                                  state.iat_mode, opts_.biased_dist);
  auto start = net::Clock::now();
  ServerHandshakeParams params{
      state.node_id, &state.identity_key,     replay_filter_.get(),        state.drbg_seed,
      opts_.clock,   opts_.handshake_timeout, shared_replay_filter_.get(), state.prefix};
  auto h = co_await c->ServerHandshake(params, std::move(*session_key));
  if (!h) {
    co_await CloseAfterDelay(conn, start);
    co_return Fail(h.error());
  }
  co_return net::ConnPtr(c);
}

asio::awaitable<void> ServerFactory::CloseAfterDelay(net::ConnPtr conn,
                                                     net::TimePoint start_time) const {
  std::chrono::nanoseconds delay = opts_.close_delay.value_or(std::chrono::seconds(close_delay_));
  auto deadline = start_time + delay + opts_.handshake_timeout;
  if (net::Clock::now() > deadline) {
    conn->Close();
    co_return;
  }
  if (auto d = conn->SetReadDeadline(deadline); !d) {
    conn->Close();
    co_return;
  }
  // Swallow whatever the peer sends until the deadline: from the outside a
  // failed handshake looks like one still waiting for bytes.
  auto sink = std::make_unique_for_overwrite<uint8_t[]>(4096);
  for (;;) {
    auto r = co_await conn->Read(std::span<uint8_t>(sink.get(), 4096));
    if (!r) break;
  }
  conn->Close();
}

}  // namespace vp::transports::vesper
