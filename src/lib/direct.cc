#include "lib/direct.h"

#include <vesperproxy/vesperproxy.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "common/log/log.h"
#include "core/format.h"
#include "lib/client.h"
#include "lib/instance.h"
#include "net/address.h"
#include "net/dialer.h"
#include "net/listener.h"
#include "proxy/dialer.h"
#include "runtime/serve.h"
#include "socks5server/server.h"
#include "transports/base/base.h"

namespace vp::lib {

namespace asio = boost::asio;
namespace base = transports::base;
namespace log = common::log;
namespace socks5 = socks5server;
using runtime::ConnLog;
using runtime::HandlerScope;

namespace {

// The message and, on a line of its own, what to do about it.
std::string WithAdvice(const Error& e) {
  return e.Advice().empty() ? e.Message() : e.Message() + "\n" + e.Advice();
}

StartError BadValue(std::string_view key, std::string detail) {
  return StartError{VP_ERR_BAD_VALUE + int(*KeyIndex(key)), std::move(detail)};
}

net::DialFunc DialerFor(const std::optional<pt::ProxyUri>& proxy_uri) {
  if (!proxy_uri) return net::DirectDialer();
  // The URI was checked at start-up, so the dialer can be built.
  auto d = proxy::NewDialer(*proxy_uri, net::DirectDialer());
  return d ? std::move(*d) : net::DirectDialer();
}

asio::awaitable<void> BridgeHandler(base::ServerFactoryPtr f, std::string forward,
                                    HandlerScope& scope, net::ConnPtr conn) {
  const std::string name = f->Transport()->Name();
  const ConnLog clog(name, log::ElideAddr(conn->RemoteAddr()));
  clog.Infof("new connection");
  auto remote = co_await f->WrapConn(conn);
  if (!remote) {
    clog.Warnf("handshake failed: %s", log::ElideError(remote.error()));
    co_return;
  }
  scope.Own(*remote);
  auto target = co_await net::DialTcp("tcp", forward);
  if (!target) {
    clog.Errorf("failed to connect to the forward target: %s", log::ElideError(target.error()));
    co_return;
  }
  scope.Own(*target);
  runtime::RelayAndLog(scope, clog, *target, *remote);
}

struct ClientSide {
  base::ClientFactoryPtr factory;
  base::ParsedArgsPtr args;
  std::string target;
  std::optional<pt::ProxyUri> proxy_uri;
};

asio::awaitable<void> ClientHandler(std::shared_ptr<const ClientSide> c, HandlerScope& scope,
                                    net::ConnPtr conn) {
  const std::string name = c->factory->Transport()->Name();
  std::optional<socks5::Request> request;
  std::string target = c->target;
  if (target.empty()) {
    // Applications (curl, browsers) may send everything up to their first
    // data in one write.
    auto r = co_await socks5::Handshake(conn, socks5::Pipelining::kAccepted);
    if (!r) {
      if (log::Admit(log::kLevelError, name, "client failed socks handshake")) {
        log::Errorf("%s - client failed socks handshake: %s", name, r.error());
      }
      co_return;
    }
    request = std::move(*r);
    target = request->target;
  }
  const ConnLog clog(name, log::ElideAddr(target));
  auto dialed = std::make_shared<bool>(false);
  auto remote = co_await c->factory->Dial("tcp", target,
                                          NotingDialed(DialerFor(c->proxy_uri), dialed), c->args);
  if (!remote) {
    clog.Errorf("outgoing connection failed: %s", log::ElideError(remote.error()));
    if (*dialed) {
      if (auto hint = c->factory->HandshakeFailureHint(remote.error()); !hint.empty()) {
        clog.Errorf("%s", hint);
      }
    }
    if (request) (void)co_await request->Reply(socks5::ErrorToReplyCode(remote.error()));
    co_return;
  }
  scope.Own(*remote);
  if (request) {
    if (auto r = co_await request->Reply(socks5::kReplySucceeded); !r) {
      clog.Errorf("SOCKS reply failed: %s", log::ElideError(r.error()));
      co_return;
    }
    if (!request->early_data.empty()) {
      if (auto w = co_await (*remote)->Write(request->early_data); !w) {
        clog.Errorf("outgoing connection failed: %s", log::ElideError(w.error()));
        co_return;
      }
    }
  }
  runtime::RelayAndLog(scope, clog, conn, *remote);
}

}  // namespace

std::expected<Setup, StartError> DirectClientSetup(const Context& ctx, const DirectClient& c) {
  if (c.transport.empty()) {
    return std::unexpected(BadValue("client_transports", "a client without Tor has one transport"));
  }
  auto t = ctx.registry->Get(c.transport);
  if (!t)
    return std::unexpected(BadValue("client_transports", "no such transport: " + c.transport));
  auto ep = net::ParseEndpoint(c.listen);
  if (!ep) {
    return std::unexpected(
        BadValue("client_bindaddr", "client_bindaddr is not " + c.transport + "-IP:PORT"));
  }
  Args args;
  if (!c.args.empty()) {
    auto a = socks5::ParseClientParameters(c.args);
    if (!a) return std::unexpected(BadValue("client_args", a.error().Message()));
    args = std::move(*a);
  }
  auto f = t->ClientFactory(ctx.state_dir);
  if (!f) return std::unexpected(StartError{VP_ERR_TRANSPORTS, WithAdvice(f.error())});
  auto parsed = (*f)->ParseArgs(args);
  if (!parsed) return std::unexpected(BadValue("client_args", WithAdvice(parsed.error())));
  auto side = std::make_shared<ClientSide>();
  side->factory = *f;
  side->args = *parsed;
  side->target = c.target;
  side->proxy_uri = c.proxy;
  auto ln = ctx.Listen(*ep);
  if (!ln) return std::unexpected(StartError{VP_ERR_NOTHING_LAUNCHED, ln.error().Message()});
  std::shared_ptr<net::Listener> shared = std::move(*ln);
  runtime::Serve(
      ctx, shared, c.transport,
      [side = std::shared_ptr<const ClientSide>(side)](HandlerScope& scope, net::ConnPtr conn) {
        return ClientHandler(side, scope, std::move(conn));
      });
  Setup setup;
  setup.launched = true;
  setup.methods.push_back({c.transport, shared->Endpoint().port(), ""});
  setup.listeners.push_back(std::move(shared));
  return setup;
}

std::expected<Setup, StartError> DirectBridgeSetup(const Context& ctx, const pt::ServerConfig& cfg,
                                                   const std::string& forward) {
  if (cfg.bind_addrs.size() != 1) {
    return std::unexpected(BadValue("server_transports", "a bridge without Tor has one transport"));
  }
  const pt::BindAddress& bind = cfg.bind_addrs.front();
  auto t = ctx.registry->Get(bind.method_name);
  if (!t) {
    return std::unexpected(BadValue("server_transports", "no such transport: " + bind.method_name));
  }
  auto f = t->ServerFactory(ctx.state_dir, bind.options);
  if (!f) return std::unexpected(StartError{VP_ERR_TRANSPORTS, WithAdvice(f.error())});
  auto ln = ctx.Listen(bind.addr);
  if (!ln) return std::unexpected(StartError{VP_ERR_NOTHING_LAUNCHED, ln.error().Message()});
  std::shared_ptr<net::Listener> shared = std::move(*ln);
  runtime::Serve(ctx, shared, bind.method_name,
                 [f = *f, forward](HandlerScope& scope, net::ConnPtr conn) {
                   return BridgeHandler(f, forward, scope, std::move(conn));
                 });
  const auto client_args = (*f)->Args();
  Setup setup;
  setup.launched = true;
  setup.methods.push_back({bind.method_name, shared->Endpoint().port(),
                           client_args ? client_args->Encoded() : std::string()});
  setup.listeners.push_back(std::move(shared));
  return setup;
}

}  // namespace vp::lib
