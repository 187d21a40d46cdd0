#include "vesperproxy/server.h"

#include <algorithm>

#include "common/log/log.h"
#include "core/format.h"
#include "vesperproxy/extorport.h"

namespace vp::vesperproxy {

namespace log = common::log;

asio::awaitable<void> serverHandler(base::ServerFactoryPtr f,
                                    std::shared_ptr<const pt::ServerConfig> info,
                                    HandlerScope& scope, net::ConnPtr conn) {
  const std::string name = f->Transport()->Name();
  const std::string clientAddr = conn->RemoteAddr();
  const ConnLog clog(name, log::ElideAddr(clientAddr));
  clog.Infof("new connection");

  auto remote = co_await f->WrapConn(conn);
  if (!remote) {
    clog.Warnf("handshake failed: %s", log::ElideError(remote.error()));
    co_return;
  }
  scope.Own(*remote);
  auto tor = co_await connectToTor(*info, clientAddr, name);
  if (!tor) {
    clog.Errorf("failed to connect to ORPort: %s", log::ElideError(tor.error()));
    co_return;
  }
  scope.Own(*tor);
  co_await RelayAndLog(clog, *tor, *remote);
}

void WarnUnknownOptions(pt::StatusWriter& out, const base::Transport& transport,
                        const vp::Args& options) {
  const std::vector<std::string> known = transport.ServerOptionKeys();
  for (const auto& [key, values] : options.Map()) {
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    const std::string message =
        Sprintf("%s - ignoring unknown ServerTransportOptions key '%s'", transport.Name(), key);
    log::Warnf("%s", message);
    out.WriteLog(pt::LogSeverity::kWarning, message);
  }
}

std::pair<bool, Listeners> serverSetup(const Context& ctx,
                                       std::shared_ptr<const pt::ServerConfig> cfg) {
  pt::StatusWriter& out = *ctx.status;
  bool launched = false;
  Listeners listeners;
  for (const auto& bind : cfg->bindAddrs) {
    const std::string& name = bind.methodName;
    auto t = transports::Get(name);
    if (!t) {
      out.WriteLine("SMETHOD-ERROR", {name, "no such transport is supported"});
      continue;
    }
    auto f = t->ServerFactory(ctx.state_dir, bind.options);
    if (!f) {
      out.WriteLine("SMETHOD-ERROR", {name, f.error().Message()});
      continue;
    }
    auto ln = net::Listener::Listen(ctx.main, bind.addr, ctx.Picker());
    if (!ln) {
      out.WriteLine("SMETHOD-ERROR", {name, ln.error().Message()});
      continue;
    }
    if (bind.options) WarnUnknownOptions(out, *t, *bind.options);
    std::shared_ptr<net::Listener> shared = std::move(*ln);
    Serve(ctx, shared, name, [f = *f, cfg](HandlerScope& scope, net::ConnPtr conn) {
      return serverHandler(f, cfg, scope, std::move(conn));
    });
    std::string args = "ARGS:";
    if (auto a = (*f)->Args()) args += pt::EncodeSmethodArgs(*a);
    out.WriteLine("SMETHOD", {name, shared->Addr(), args});
    log::Infof("%s - registered listener: %s", name, log::ElideAddr(shared->Addr()));
    listeners.push_back(std::move(shared));
    launched = true;
  }
  out.WriteLine("SMETHODS", {"DONE"});
  return {launched, std::move(listeners)};
}

}  // namespace vp::vesperproxy
