#include "vesperproxy/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log/log.h"
#include "common/socks5/socks5.h"
#include "transports/registry.h"
#include "vesperproxy/pt.h"
#include "vesperproxy/relay.h"
#include "vesperproxy/termmon.h"

namespace vp::vesperproxy {

namespace log = common::log;
namespace socks5 = common::socks5;

namespace {

struct ClientConfig {
  std::vector<std::string> methodNames;
};

// Reads the client environment; failures carry the text of the fatal write.
Result<ClientConfig> getClientConfig() {
  if (auto v = ptCheckManagedTransportVersion(); !v) return Fail(v.error());
  auto transports = getenvRequired("TOR_PT_CLIENT_TRANSPORTS");
  if (!transports) return Fail(transports.error());
  if (auto proxy = Getenv("TOR_PT_PROXY")) {
    if (auto r = checkProxyForm(*proxy); !r) return Fail(r.error());
  }
  return ClientConfig{splitCommas(*transports)};
}

// Everything of clientHandler between the start report and the clean-up;
// `remote` is left set when the outgoing connection was opened.
asio::awaitable<void> clientHandle(const base::ClientFactory& f, net::ConnPtr conn,
                                   const std::optional<ProxyURI>& proxyURI, net::ConnPtr& remote) {
  const std::string name = f.Transport()->Name();
  auto socksReq = co_await socks5::Handshake(conn);
  if (!socksReq) {
    log::Errorf("%s - client failed socks handshake: %s", name, socksReq.error());
    co_return;
  }
  const std::string addrStr = log::ElideAddr(socksReq->Target);

  auto args = f.ParseArgs(socksReq->Args);
  if (!args) {
    log::Errorf("%s(%s) - invalid arguments: %s", name, addrStr, args.error());
    (void)co_await socksReq->Reply(socks5::ReplyGeneralFailure);
    co_return;
  }

  net::DialFunc dialFn = net::DirectDialer();
  if (proxyURI) {
    auto d = newProxyDialer(*proxyURI, net::DirectDialer());
    if (!d) {
      log::Errorf("%s(%s) - failed to obtain proxy dialer: %s", name, addrStr,
                  log::ElideError(d.error()));
      (void)co_await socksReq->Reply(socks5::ReplyGeneralFailure);
      co_return;
    }
    dialFn = std::move(*d);
  }

  auto dialed = co_await f.Dial("tcp", socksReq->Target, std::move(dialFn), *args);
  if (!dialed) {
    log::Errorf("%s(%s) - outgoing connection failed: %s", name, addrStr,
                log::ElideError(dialed.error()));
    (void)co_await socksReq->Reply(socks5::ErrorToReplyCode(dialed.error()));
    co_return;
  }
  remote = std::move(*dialed);

  if (auto r = co_await socksReq->Reply(socks5::ReplySucceeded); !r) {
    log::Errorf("%s(%s) - SOCKS reply failed: %s", name, addrStr, log::ElideError(r.error()));
    co_return;
  }

  auto res = co_await copyLoop(conn, remote);
  if (res) {
    log::Warnf("%s(%s) - closed connection: %s", name, addrStr, log::ElideError(*res));
  } else {
    log::Infof("%s(%s) - closed connection", name, addrStr);
  }
}

}  // namespace

Result<void> ptCheckManagedTransportVersion() {
  auto ver = getenvRequired("TOR_PT_MANAGED_TRANSPORT_VER");
  if (!ver) return Fail(ver.error());
  for (const auto& v : splitCommas(*ver)) {
    if (v == "1") {
      WriteLine("VERSION", {"1"});
      return {};
    }
  }
  WriteLine("VERSION-ERROR", {"no-version"});
  return Fail("VERSION-ERROR no-version");
}

asio::awaitable<void> acceptLoop(std::shared_ptr<net::Listener> ln,
                                 std::function<void(net::ConnPtr)> onConn) {
  using namespace std::chrono_literals;
  constexpr std::chrono::milliseconds firstPause = 5ms, longestPause = 1s;
  std::chrono::milliseconds pause = firstPause;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto conn = co_await ln->Accept();
    if (conn) {
      pause = firstPause;
      onConn(std::move(*conn));
      continue;
    }
    const Error& e = conn.error();
    if (ln->Closed() || (e.IsNetwork() && !e.Temporary())) break;
    // A temporary failure (no free descriptors, a connection aborted before
    // it was accepted): the condition usually persists for a while, and
    // accepting again at once would spin.
    timer.expires_after(pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    pause = std::min(pause * 2, longestPause);
  }
  ln->Close();
}

asio::awaitable<void> clientAcceptLoop(base::ClientFactoryPtr f, std::shared_ptr<net::Listener> ln,
                                       std::optional<ProxyURI> proxyURI) {
  // Named, not a temporary inside the co_await: g++ 12 destroys such a
  // temporary twice when the awaited coroutine ends.
  std::function<void(net::ConnPtr)> onConn = [f, proxyURI](net::ConnPtr conn) {
    auto ex = conn->Executor();
    asio::co_spawn(ex, clientHandler(f, std::move(conn), proxyURI), asio::detached);
  };
  co_await acceptLoop(std::move(ln), std::move(onConn));
}

asio::awaitable<void> clientHandler(base::ClientFactoryPtr f, net::ConnPtr conn,
                                    std::optional<ProxyURI> proxyURI) {
  handlerStarted();
  net::ConnPtr remote;
  co_await clientHandle(*f, conn, proxyURI, remote);
  if (remote) remote->Close();
  handlerFinished();
  conn->Close();
}

std::pair<bool, Listeners> clientSetup(asio::any_io_executor mainEx) {
  auto cfg = getClientConfig();
  if (!cfg) log::Fatal(cfg.error().Message());
  auto proxy = ptGetProxy();
  if (!proxy) log::Fatal(proxy.error().Message());
  if (*proxy) ptProxyDone();

  bool launched = false;
  Listeners listeners;
  for (const auto& name : cfg->methodNames) {
    auto t = transports::Get(name);
    if (!t) {
      WriteLine("CMETHOD-ERROR", {name, "no such transport is supported"});
      continue;
    }
    auto f = t->ClientFactory(stateDir);
    if (!f) {
      WriteLine("CMETHOD-ERROR", {name, "failed to get ClientFactory"});
      continue;
    }
    auto ln = net::Listener::Listen(mainEx, *net::ParseEndpoint("127.0.0.1:0"));
    if (!ln) {
      WriteLine("CMETHOD-ERROR", {name, ln.error().Message()});
      continue;
    }
    std::shared_ptr<net::Listener> shared = std::move(*ln);
    asio::co_spawn(mainEx, clientAcceptLoop(*f, shared, *proxy), asio::detached);
    WriteLine("CMETHOD", {name, "socks5", shared->Addr()});
    log::Infof("%s - registered listener: %s", name, shared->Addr());
    listeners.push_back(std::move(shared));
    launched = true;
  }
  WriteLine("CMETHODS", {"DONE"});
  return {launched, std::move(listeners)};
}

}  // namespace vp::vesperproxy
