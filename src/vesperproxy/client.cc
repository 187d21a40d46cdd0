#include "vesperproxy/client.h"

#include "common/log/log.h"
#include "common/socks5/socks5.h"
#include "proxy/dialer.h"

namespace vp::vesperproxy {

namespace log = common::log;
namespace socks5 = common::socks5;

asio::awaitable<void> clientHandler(base::ClientFactoryPtr f, std::optional<pt::ProxyURI> proxyURI,
                                    HandlerScope& scope, net::ConnPtr conn) {
  const std::string name = f->Transport()->Name();
  auto socksReq = co_await socks5::Handshake(conn);
  if (!socksReq) {
    log::Errorf("%s - client failed socks handshake: %s", name, socksReq.error());
    co_return;
  }
  const ConnLog clog(name, log::ElideAddr(socksReq->Target));

  auto args = f->ParseArgs(socksReq->Args);
  if (!args) {
    clog.Errorf("invalid arguments: %s", args.error());
    (void)co_await socksReq->Reply(socks5::ReplyGeneralFailure);
    co_return;
  }

  net::DialFunc dialFn = net::DirectDialer();
  if (proxyURI) {
    auto d = proxy::newProxyDialer(*proxyURI, net::DirectDialer());
    if (!d) {
      clog.Errorf("failed to obtain proxy dialer: %s", log::ElideError(d.error()));
      (void)co_await socksReq->Reply(socks5::ReplyGeneralFailure);
      co_return;
    }
    dialFn = std::move(*d);
  }

  auto remote = co_await f->Dial("tcp", socksReq->Target, std::move(dialFn), *args);
  if (!remote) {
    clog.Errorf("outgoing connection failed: %s", log::ElideError(remote.error()));
    (void)co_await socksReq->Reply(socks5::ErrorToReplyCode(remote.error()));
    co_return;
  }
  scope.Own(*remote);

  if (auto r = co_await socksReq->Reply(socks5::ReplySucceeded); !r) {
    clog.Errorf("SOCKS reply failed: %s", log::ElideError(r.error()));
    co_return;
  }
  co_await RelayAndLog(clog, conn, *remote);
}

std::pair<bool, Listeners> clientSetup(const Context& ctx, const pt::ClientConfig& cfg) {
  pt::StatusWriter& out = *ctx.status;
  bool launched = false;
  Listeners listeners;
  for (const auto& name : cfg.methodNames) {
    auto t = transports::Get(name);
    if (!t) {
      out.WriteLine("CMETHOD-ERROR", {name, "no such transport is supported"});
      continue;
    }
    auto f = t->ClientFactory(ctx.state_dir);
    if (!f) {
      out.WriteLine("CMETHOD-ERROR", {name, "failed to get ClientFactory"});
      continue;
    }
    auto ln = net::Listener::Listen(ctx.main, *net::ParseEndpoint("127.0.0.1:0"), ctx.Picker());
    if (!ln) {
      out.WriteLine("CMETHOD-ERROR", {name, ln.error().Message()});
      continue;
    }
    std::shared_ptr<net::Listener> shared = std::move(*ln);
    Serve(ctx, shared, name,
          [f = *f, proxyURI = cfg.proxy](HandlerScope& scope, net::ConnPtr conn) {
            return clientHandler(f, proxyURI, scope, std::move(conn));
          });
    out.WriteLine("CMETHOD", {name, "socks5", shared->Addr()});
    log::Infof("%s - registered listener: %s", name, shared->Addr());
    listeners.push_back(std::move(shared));
    launched = true;
  }
  out.WriteLine("CMETHODS", {"DONE"});
  return {launched, std::move(listeners)};
}

}  // namespace vp::vesperproxy
