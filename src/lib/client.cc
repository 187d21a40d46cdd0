#include "lib/client.h"

#include <chrono>
#include <vector>

#include "common/log/log.h"
#include "core/format.h"
#include "net/address.h"
#include "net/dialer.h"
#include "net/listener.h"
#include "proxy/dialer.h"
#include "socks5server/server.h"

namespace vp::lib {

using runtime::ConnLog;
using runtime::HandlerScope;
using runtime::Listeners;
using runtime::RelayAndLog;
using runtime::Serve;

namespace log = common::log;
namespace socks5 = socks5server;

namespace {

// How long the upstream proxy, and the transport's handshake through it, may
// take before the dial is abandoned: as long as the transports give their
// own handshakes. A proxy that accepts and then stalls would otherwise hold
// the descriptors of every request Tor has long since given up on.
constexpr std::chrono::seconds kProxyDialTimeout{30};

// The connections a proxy dial opened for one SOCKS request, and whether
// Tor has gone away from it meanwhile.
struct ProxyDialState {
  std::vector<net::ConnPtr> conns;
  bool client_gone = false;
  bool done = false;

  void CloseAll() {
    for (auto& c : conns) c->Close();
  }
};

// The forward dialer of a proxy: each connection to the proxy gets the time
// limit and is recorded, so that the handler can close it if Tor leaves.
net::DialFunc WatchedForward(std::shared_ptr<ProxyDialState> state, net::DialFunc direct) {
  return [state, direct = std::move(direct)](
             std::string network, std::string address) -> asio::awaitable<Result<net::ConnPtr>> {
    auto c = co_await direct(std::move(network), std::move(address));
    if (!c) co_return c;
    state->conns.push_back(*c);
    if (state->client_gone) {
      (*c)->Close();
    } else {
      (void)(*c)->SetDeadline(net::Clock::now() + kProxyDialTimeout);
    }
    co_return c;
  };
}

// Until the dial is done, waits for Tor's side to become readable without
// reading: Tor sends nothing before the SOCKS reply, so readable means it has
// closed or reset, and the dial is ended by closing the proxy connections.
// Early bytes stay where they are, for the relay. The wait ends at the
// dial's end (CancelRead). `looked`: whether the connection has just been
// asked whether its stream ended and said no; readable at once again, it
// has bytes.
void WatchForDeparture(const net::ConnPtr& conn, std::shared_ptr<ProxyDialState> state,
                       bool looked = false) {
  auto gone = [](ProxyDialState& s) {
    s.client_gone = true;
    s.CloseAll();
  };
  const bool now = conn->ReadableOrNotify([conn, state, gone](Result<void> ready) {
    if (state->done) return;
    if (!ready) {
      gone(*state);
      return;
    }
    // Woken for bytes, the end of the stream, or bytes a read has taken
    // since: asked again, the connection tells them apart or waits.
    WatchForDeparture(conn, state);
  });
  if (!now) return;
  if (conn->ReadEnded()) {
    gone(*state);
  } else if (!looked) {
    // A connection may say it is readable on a guess (its last read filled
    // its buffer); the look at its stream has settled that.
    WatchForDeparture(conn, std::move(state), true);
  }
}

}  // namespace

net::DialFunc NotingDialed(net::DialFunc dial, std::shared_ptr<bool> dialed) {
  return [inner = std::move(dial), dialed = std::move(dialed)](
             std::string network, std::string address) -> asio::awaitable<Result<net::ConnPtr>> {
    auto r = co_await inner(std::move(network), std::move(address));
    *dialed = r.has_value();
    co_return r;
  };
}

void TorReporter::Warn(const std::string& transport, std::string_view kind,
                       const std::string& message) {
  const std::string key = transport + "/" + std::string(kind);
  if (auto text = limiter_.Admit(key, message)) out_.WriteLog(pt::LogSeverity::kWarning, *text);
}

namespace {

// What the relay needs once the bridge is reached and Tor has its reply.
struct ClientReady {
  ConnLog log;
  net::ConnPtr remote;
};

// Everything before the relay, in a coroutine of its own so that what only
// the handshakes need (the SOCKS request, the arguments, the dialers, the
// log strings) is freed before the relay starts instead of staying in the
// handler's frame for the tunnel's life.
asio::awaitable<std::optional<ClientReady>> ConnectForTor(
    const base::ClientFactoryPtr& f, const ClientRoute& route,
    const std::shared_ptr<TorReporter>& reporter, HandlerScope& scope, net::ConnPtr conn) {
  const std::string name = f->Transport()->Name();
  auto socks_req = co_await socks5::Handshake(conn);
  if (!socks_req) {
    if (log::Admit(log::kLevelError, name, "client failed socks handshake")) {
      log::Errorf("%s - client failed socks handshake: %s", name, socks_req.error());
    }
    co_return std::nullopt;
  }
  const std::string target = log::ElideAddr(socks_req->target);
  const ConnLog clog(name, target);
  auto tell_tor = [&](std::string_view kind, const std::string& message) {
    if (reporter) reporter->Warn(name, kind, Sprintf("%s(%s) - %s", name, target, message));
  };

  auto args = f->ParseArgs(socks_req->args);
  if (!args) {
    clog.Errorf("invalid arguments: %s", args.error());
    tell_tor("args", Sprintf("invalid bridge line arguments: %s", args.error()));
    if (const std::string& advice = args.error().Advice(); !advice.empty()) {
      clog.Errorf("%s", advice);
      tell_tor("args-advice", advice);
    }
    (void)co_await socks_req->Reply(socks5::kReplyGeneralFailure);
    co_return std::nullopt;
  }

  net::DialFunc dial_fn = net::DirectDialer(route.bind);
  std::shared_ptr<ProxyDialState> proxied;
  if (route.proxy) {
    proxied = std::make_shared<ProxyDialState>();
    auto d = proxy::NewDialer(*route.proxy, WatchedForward(proxied, net::DirectDialer(route.bind)));
    if (!d) {
      clog.Errorf("failed to obtain proxy dialer: %s", log::ElideError(d.error()));
      tell_tor("proxy", Sprintf("failed to obtain proxy dialer: %s", log::ElideError(d.error())));
      (void)co_await socks_req->Reply(socks5::kReplyGeneralFailure);
      co_return std::nullopt;
    }
    dial_fn = std::move(*d);
  }
  auto dialed = std::make_shared<bool>(false);
  net::DialFunc watched = NotingDialed(std::move(dial_fn), dialed);

  if (proxied) WatchForDeparture(conn, proxied);
  auto remote = co_await f->Dial("tcp", socks_req->target, std::move(watched), *args);
  if (proxied) {
    proxied->done = true;
    conn->CancelRead();
    for (auto& c : proxied->conns) scope.Own(c);
    if (proxied->client_gone) {
      clog.Infof("outgoing connection abandoned: the SOCKS client went away");
      co_return std::nullopt;
    }
    if (remote) {
      for (auto& c : proxied->conns) (void)c->SetDeadline(net::kNoDeadline);
    }
  }
  if (!remote) {
    const std::string why = log::ElideError(remote.error());
    clog.Errorf("outgoing connection failed: %s", why);
    if (*dialed) {
      const std::string hint = f->HandshakeFailureHint(remote.error());
      // The same reason in the transport's own log as in Tor's.
      if (!hint.empty()) clog.Errorf("%s", hint);
      tell_tor("handshake", "handshake with the bridge failed: " + (hint.empty() ? why : hint));
    } else {
      tell_tor("dial", "connection to the bridge failed: " + why);
    }
    (void)co_await socks_req->Reply(socks5::ErrorToReplyCode(remote.error()));
    co_return std::nullopt;
  }
  scope.Own(*remote);

  if (auto r = co_await socks_req->Reply(socks5::kReplySucceeded); !r) {
    clog.Errorf("SOCKS reply failed: %s", log::ElideError(r.error()));
    co_return std::nullopt;
  }
  co_return ClientReady{clog, std::move(*remote)};
}

}  // namespace

asio::awaitable<void> ClientHandler(base::ClientFactoryPtr f,
                                    std::shared_ptr<const ClientRoute> route,
                                    std::shared_ptr<TorReporter> reporter, HandlerScope& scope,
                                    net::ConnPtr conn) {
  auto ready = co_await ConnectForTor(f, *route, reporter, scope, conn);
  if (!ready) co_return;
  RelayAndLog(scope, std::move(ready->log), std::move(conn), std::move(ready->remote));
}

Setup ClientSetup(const Context& ctx, const pt::ClientConfig& cfg) {
  pt::StatusWriter& out = *ctx.status;
  Setup setup;
  const auto route = std::make_shared<const ClientRoute>(
      ClientRoute{cfg.proxy, net::BindAddrs{cfg.outbound_v4, cfg.outbound_v6}});
  auto reporter = std::make_shared<TorReporter>(out);
  for (const auto& name : cfg.method_names) {
    auto t = ctx.registry->Get(name);
    if (!t) {
      out.WriteLine("CMETHOD-ERROR", {name, "no such transport is supported"});
      continue;
    }
    auto f = t->ClientFactory(ctx.state_dir);
    if (!f) {
      out.WriteLine("CMETHOD-ERROR", {name, "failed to get ClientFactory"});
      continue;
    }
    auto ln = ctx.Listen(*net::ParseEndpoint("127.0.0.1:0"));
    if (!ln) {
      out.WriteLine("CMETHOD-ERROR", {name, ln.error().Message()});
      continue;
    }
    std::shared_ptr<net::Listener> shared = std::move(*ln);
    Serve(ctx, shared, name, [f = *f, route, reporter](HandlerScope& scope, net::ConnPtr conn) {
      return ClientHandler(f, route, reporter, scope, std::move(conn));
    });
    out.WriteLine("CMETHOD", {name, "socks5", shared->Addr()});
    log::Infof("%s - registered listener: %s", name, shared->Addr());
    setup.methods.push_back({name, shared->Endpoint().port(), ""});
    setup.listeners.push_back(std::move(shared));
    setup.launched = true;
  }
  out.WriteLine("CMETHODS", {"DONE"});
  return setup;
}

}  // namespace vp::lib
