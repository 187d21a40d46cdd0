#include "transports/vesper/factories.h"

#include <algorithm>
#include <climits>

#include "core/format.h"
#include "crypto/sha.h"

namespace vp::transports::vesper {

namespace {

class VesperTransport final : public base::Transport {
 public:
  explicit VesperTransport(Options options) : options_(options) {}

  Result<base::ClientFactoryPtr> ClientFactory(const std::string&) const override {
    return std::make_shared<vesperClientFactory>(shared_from_this(), WallClock{},
                                                 options_.dist_bias);
  }
  std::string Name() const override { return transportName; }
  std::vector<std::string> ServerOptionKeys() const override {
    return {nodeIDArg, privateKeyArg, seedArg, iatArg};
  }
  Result<base::ServerFactoryPtr> ServerFactory(
      const std::string& state_dir, const std::optional<vp::Args>& options) const override {
    serverFactoryOptions opts;
    opts.biased_dist = options_.dist_bias;
    if (!options_.replay_redis.empty()) opts.replayRedis = options_.replay_redis;
    auto f = vesperServerFactory::New(shared_from_this(), state_dir, options.value_or(vp::Args{}),
                                      std::move(opts));
    if (!f) return Fail(f.error());
    return *f;
  }

 private:
  Options options_;
};

}  // namespace

base::TransportPtr NewTransport(Options options) {
  return std::make_shared<VesperTransport>(options);
}

int closeDelayOf(const common::drbg::Seed& drbg_seed) {
  common::drbg::HashDrbg drbg(drbg_seed);
  return static_cast<int>(common::drbg::Intn(drbg, maxCloseDelay));
}

// ---- client ----

Result<base::ParsedArgsPtr> vesperClientFactory::ParseArgs(const vp::Args& args) const {
  auto out = std::make_shared<vesperClientArgs>();
  if (auto cert_str = args.Get(certArg)) {
    auto cert = serverCertFromString(*cert_str);
    if (!cert) return Fail(cert.error());
    out->nodeID = cert->NodeID();
    out->publicKey = cert->PublicKey();
  } else {
    auto node_id_str = args.Get(nodeIDArg);
    // Neither form given: the bridge line most likely lost its cert, the
    // form every bridge line carries.
    if (!node_id_str) return Fail(Sprintf("missing argument '%s'", certArg));
    auto node_id = ntor::NodeIDFromHex(*node_id_str);
    if (!node_id) return Fail(node_id.error());
    auto pub_str = args.Get(publicKeyArg);
    if (!pub_str) return Fail(Sprintf("missing argument '%s'", publicKeyArg));
    auto pub = ntor::PublicKeyFromHex(*pub_str);
    if (!pub) return Fail(pub.error());
    out->nodeID = *node_id;
    out->publicKey = *pub;
  }

  auto iat_str = args.Get(iatArg);
  if (!iat_str) return Fail(Sprintf("missing argument '%s'", iatArg));
  auto iat = parseDecimal(*iat_str);
  if (!iat || *iat < iatNone || *iat > iatParanoid) {
    return Fail(Sprintf("invalid iat-mode '%s'", *iat_str));
  }
  out->iatMode = static_cast<int>(*iat);

  auto kp = ntor::NewKeypair(ntor::KeyEncoding::kElligator);
  if (!kp) return Fail(kp.error());
  out->sessionKey = *kp;
  return base::ParsedArgsPtr(std::move(out));
}

asio::awaitable<Result<net::ConnPtr>> vesperClientFactory::Dial(std::string network,
                                                                std::string address,
                                                                net::DialFunc dial,
                                                                base::ParsedArgsPtr args) const {
  auto ca = std::dynamic_pointer_cast<const vesperClientArgs>(args);
  if (!ca) co_return Fail("invalid argument type for args");
  auto stream = co_await dial(std::move(network), std::move(address));
  if (!stream) co_return Fail(stream.error());

  clientConnParams p{ca->nodeID, ca->publicKey, ca->sessionKey, ca->iatMode, clock_, biased_dist_};
  auto c = co_await newVesperClientConn(*stream, p);
  if (!c) {
    (*stream)->Close();
    co_return Fail(c.error());
  }
  co_return net::ConnPtr(*c);
}

// A bridge that cannot read our handshake (another key, another protocol)
// never answers it: it waits, then closes the connection some time later.
std::string vesperClientFactory::HandshakeFailureHint(const Error& err) const {
  if (err.Timeout()) {
    return Sprintf(
        "no answer from the bridge within %d s: wrong cert, wrong address or not a vesper bridge",
        clientHandshakeTimeout.count());
  }
  if (err.Is(ErrEOF)) {
    return "the bridge closed the connection without answering the handshake: wrong cert, "
           "wrong address or not a vesper bridge";
  }
  return {};
}

// ---- server ----

Result<std::shared_ptr<vesperServerFactory>> vesperServerFactory::New(base::TransportPtr transport,
                                                                      const std::string& state_dir,
                                                                      const vp::Args& options,
                                                                      serverFactoryOptions opts) {
  auto st = serverStateFromArgs(state_dir, options);
  if (!st) return Fail(st.error());

  std::shared_ptr<vesperServerFactory> f(new vesperServerFactory());
  f->transport_ = std::move(transport);
  f->state_ = *st;
  if (st->iatMode != iatNone) {
    auto digest = crypto::Sha256(st->drbgSeed.Bytes());
    f->iatSeed_ = *common::drbg::SeedFromBytes(digest);
  }
  f->args_.Add(certArg, st->cert.String());
  f->args_.Add(iatArg, std::to_string(st->iatMode));

  auto filter = common::replayfilter::ReplayFilter::New(replayTTL);
  if (!filter) return Fail(filter.error());
  f->replayFilter_ = std::move(*filter);
  f->closeDelay_ = closeDelayOf(st->drbgSeed);

  const std::string url = opts.replayRedis.value_or("");
  if (!url.empty()) {
    auto target = common::sharedreplay::ParseRedisUrl(url);
    if (!target) return Fail(target.error());
    common::sharedreplay::SharedReplayOptions so;
    so.target = std::move(*target);
    // Every process of the identity derives the same key; Redis never sees
    // it, nor the private key it comes from.
    so.key = common::sharedreplay::DeriveDigestKey(st->identityKey.Private().bytes);
    so.ttl = std::chrono::duration_cast<std::chrono::milliseconds>(replayTTL);
    so.request_timeout = opts.sharedReplayTimeout;
    auto shared = common::sharedreplay::SharedReplayFilter::New(std::move(so));
    if (!shared) return Fail(shared.error());
    f->sharedReplayFilter_ = std::move(*shared);
  }
  f->opts_ = std::move(opts);
  return f;
}

asio::awaitable<Result<net::ConnPtr>> vesperServerFactory::WrapConn(net::ConnPtr conn) const {
  auto session_key = ntor::NewKeypair(ntor::KeyEncoding::kElligator);
  if (!session_key) co_return Fail(session_key.error());

  auto c = std::make_shared<vesperConn>(conn, true, state_.drbgSeed, iatSeed_, state_.iatMode,
                                        opts_.biased_dist);
  auto start = net::Clock::now();
  serverHandshakeParams params{
      state_.nodeID, state_.identityKey,     replayFilter_.get(),      state_.drbgSeed,
      opts_.clock,   opts_.handshakeTimeout, sharedReplayFilter_.get()};
  auto h = co_await c->serverHandshake(params, *session_key);
  if (!h) {
    co_await closeAfterDelay(conn, start);
    co_return Fail(h.error());
  }
  co_return net::ConnPtr(c);
}

asio::awaitable<void> vesperServerFactory::closeAfterDelay(net::ConnPtr conn,
                                                           net::TimePoint start_time) const {
  std::chrono::nanoseconds delay = opts_.closeDelay.value_or(std::chrono::seconds(closeDelay_));
  auto deadline = start_time + delay + opts_.handshakeTimeout;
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
