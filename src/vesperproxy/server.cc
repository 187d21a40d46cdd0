#include "vesperproxy/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <set>

#include "common/log/log.h"
#include "core/format.h"
#include "transports/registry.h"
#include "vesperproxy/client.h"
#include "vesperproxy/extorport.h"
#include "vesperproxy/pt.h"
#include "vesperproxy/relay.h"
#include "vesperproxy/termmon.h"

namespace vp::vesperproxy {

namespace log = common::log;

namespace {

// Scans up to the first unescaped byte of `term`; returns its offset and
// the text before it with escapes removed.
Result<std::pair<size_t, std::string>> indexUnescaped(std::string_view s, std::string_view term) {
  std::string unesc;
  size_t i = 0;
  for (; i < s.size(); i++) {
    char b = s[i];
    if (term.find(b) != std::string_view::npos) break;
    if (b == '\\') {
      if (++i >= s.size()) return Fail(Sprintf("nothing following final escape in %q", s));
      b = s[i];
    }
    unesc.push_back(b);
  }
  return std::pair{i, std::move(unesc)};
}

// The failure of a set-up step: the status line is written and the error
// carries the whole line, which is what the fatal write prints.
Error envError(const std::string& msg) {
  ptEnvError(msg);
  return Error("ENV-ERROR " + msg);
}

Result<std::vector<BindAddress>> getServerBindaddrs(
    const std::map<std::string, vp::Args>& options) {
  auto bindaddr = getenvRequired("TOR_PT_SERVER_BINDADDR");
  if (!bindaddr) return Fail(bindaddr.error());
  std::vector<BindAddress> result;
  std::set<std::string> seen;
  for (const auto& entry : splitCommas(*bindaddr)) {
    size_t dash = entry.find('-');
    if (dash == std::string::npos) {
      return Fail(envError(Sprintf("TOR_PT_SERVER_BINDADDR: %q: doesn't contain \"-\"", entry)));
    }
    std::string name = entry.substr(0, dash);
    if (seen.contains(name)) {
      return Fail(
          envError(Sprintf("TOR_PT_SERVER_BINDADDR: %q: duplicate method name %q", entry, name)));
    }
    seen.insert(name);
    auto addr = resolveAddr(std::string_view(entry).substr(dash + 1));
    if (!addr) {
      return Fail(envError(Sprintf("TOR_PT_SERVER_BINDADDR: %q: %s", entry, addr.error())));
    }
    std::optional<vp::Args> opts;
    if (auto it = options.find(name); it != options.end()) opts = it->second;
    result.push_back(BindAddress{std::move(name), *addr, std::move(opts)});
  }

  auto transports = getenvRequired("TOR_PT_SERVER_TRANSPORTS");
  if (!transports) return Fail(transports.error());
  std::set<std::string> wanted;
  for (auto& t : splitCommas(*transports)) wanted.insert(std::move(t));
  std::erase_if(result, [&](const BindAddress& b) { return !wanted.contains(b.methodName); });
  return result;
}

asio::awaitable<void> serverHandle(const base::ServerFactory& f, net::ConnPtr conn,
                                   const ServerConfig& info, net::ConnPtr& orConn) {
  const std::string name = f.Transport()->Name();
  const std::string clientAddr = conn->RemoteAddr();
  const std::string addrStr = log::ElideAddr(clientAddr);
  log::Infof("%s(%s) - new connection", name, addrStr);

  auto remote = co_await f.WrapConn(conn);
  if (!remote) {
    log::Warnf("%s(%s) - handshake failed: %s", name, addrStr, log::ElideError(remote.error()));
    co_return;
  }
  auto tor = co_await connectToTor(info, clientAddr, name);
  if (!tor) {
    log::Errorf("%s(%s) - failed to connect to ORPort: %s", name, addrStr,
                log::ElideError(tor.error()));
    co_return;
  }
  orConn = std::move(*tor);
  auto res = co_await copyLoop(orConn, *remote);
  if (res) {
    log::Warnf("%s(%s) - closed connection: %s", name, addrStr, log::ElideError(*res));
  } else {
    log::Infof("%s(%s) - closed connection", name, addrStr);
  }
}

}  // namespace

Result<std::map<std::string, vp::Args>> parseServerTransportOptions(std::string_view s) {
  std::map<std::string, vp::Args> opts;
  if (s.empty()) return opts;
  size_t i = 0;
  for (;;) {
    const size_t begin = i;
    auto name = indexUnescaped(s.substr(i), ":=;");
    if (!name) return Fail(name.error());
    i += name->first;
    if (i >= s.size() || s[i] != ':') {
      return Fail(Sprintf("no colon in %q", s.substr(begin, i - begin)));
    }
    i++;
    auto key = indexUnescaped(s.substr(i), "=;");
    if (!key) return Fail(key.error());
    i += key->first;
    if (i >= s.size() || s[i] != '=') {
      return Fail(Sprintf("no equals sign in %q", s.substr(begin, i - begin)));
    }
    i++;
    auto value = indexUnescaped(s.substr(i), ";");
    if (!value) return Fail(value.error());
    i += value->first;
    if (name->second.empty()) {
      return Fail(Sprintf("empty method name in %q", s.substr(begin, i - begin)));
    }
    if (key->second.empty()) return Fail(Sprintf("empty key in %q", s.substr(begin, i - begin)));
    opts[name->second].Add(key->second, value->second);
    if (i >= s.size()) break;
    i++;  // the ';'
  }
  return opts;
}

Result<asio::ip::tcp::endpoint> resolveAddr(std::string_view addrStr) {
  auto hp = net::SplitHostPort(addrStr);
  if (!hp) {
    // Tor has been known to write IPv6 addresses without brackets: take the
    // last colon as the port separator and try again.
    if (std::count(addrStr.begin(), addrStr.end(), ':') < 2) return Fail(hp.error());
    size_t last = addrStr.rfind(':');
    // Built by appending: `"[" + std::string(...)` inserts at the front of a
    // temporary, which g++ 12 at -O3 misreads as an overlapping copy.
    std::string fixed;
    fixed.reserve(addrStr.size() + 2);
    fixed.append("[").append(addrStr.substr(0, last)).append("]").append(addrStr.substr(last));
    hp = net::SplitHostPort(fixed);
    if (!hp) return Fail(hp.error());
  }
  const auto& [host, port] = *hp;
  if (host.empty()) return Fail(Sprintf("address string %q lacks a host part", addrStr));
  if (port.empty()) return Fail(Sprintf("address string %q lacks a port part", addrStr));
  // Zones ("fe80::1%eth0") are not IP literals here.
  const bool zoned = host.find('%') != std::string::npos;
  boost::system::error_code ec;
  asio::ip::address ip;
  if (!zoned) ip = asio::ip::make_address(host, ec);
  if (zoned || ec) return Fail(Sprintf("not an IP string: %q", host));
  if (port.find_first_not_of("0123456789") != std::string::npos) {
    return Fail(Sprintf("parsing %q: invalid syntax", port));
  }
  unsigned long value = 0;
  for (char c : port) {
    value = value * 10 + unsigned(c - '0');
    if (value > 65535) return Fail(Sprintf("parsing %q: value out of range", port));
  }
  return asio::ip::tcp::endpoint(ip, static_cast<uint16_t>(value));
}

Result<ServerConfig> getServerConfig() {
  if (auto v = ptCheckManagedTransportVersion(); !v) return Fail(v.error());
  std::map<std::string, vp::Args> options;
  if (auto raw = Getenv("TOR_PT_SERVER_TRANSPORT_OPTIONS")) {
    auto parsed = parseServerTransportOptions(*raw);
    if (!parsed) {
      return Fail(
          envError(Sprintf("TOR_PT_SERVER_TRANSPORT_OPTIONS: %q: %s", *raw, parsed.error())));
    }
    options = std::move(*parsed);
  }
  ServerConfig cfg;
  auto binds = getServerBindaddrs(options);
  if (!binds) return Fail(binds.error());
  cfg.bindAddrs = std::move(*binds);

  if (auto orport = Getenv("TOR_PT_ORPORT")) {
    auto a = resolveAddr(*orport);
    if (!a)
      return Fail(envError(Sprintf("cannot resolve TOR_PT_ORPORT %q: %s", *orport, a.error())));
    cfg.orAddr = *a;
  }
  cfg.authCookiePath = Getenv("TOR_PT_AUTH_COOKIE_FILE").value_or("");
  if (auto ext = Getenv("TOR_PT_EXTENDED_SERVER_PORT")) {
    if (cfg.authCookiePath.empty()) {
      return Fail(envError(
          "need TOR_PT_AUTH_COOKIE_FILE environment variable with TOR_PT_EXTENDED_SERVER_PORT"));
    }
    auto a = resolveAddr(*ext);
    if (!a) {
      return Fail(
          envError(Sprintf("cannot resolve TOR_PT_EXTENDED_SERVER_PORT %q: %s", *ext, a.error())));
    }
    cfg.extendedOrAddr = *a;
  }
  if (!cfg.orAddr && !cfg.extendedOrAddr) {
    return Fail(envError("need TOR_PT_ORPORT or TOR_PT_EXTENDED_SERVER_PORT environment variable"));
  }
  return cfg;
}

asio::awaitable<void> serverAcceptLoop(base::ServerFactoryPtr f, std::shared_ptr<net::Listener> ln,
                                       std::shared_ptr<const ServerConfig> info) {
  // Named, not a temporary inside the co_await: g++ 12 destroys such a
  // temporary twice when the awaited coroutine ends.
  std::function<void(net::ConnPtr)> onConn = [f, info](net::ConnPtr conn) {
    auto ex = conn->Executor();
    asio::co_spawn(ex, serverHandler(f, std::move(conn), info), asio::detached);
  };
  co_await acceptLoop(std::move(ln), std::move(onConn));
}

asio::awaitable<void> serverHandler(base::ServerFactoryPtr f, net::ConnPtr conn,
                                    std::shared_ptr<const ServerConfig> info) {
  handlerStarted();
  net::ConnPtr orConn;
  co_await serverHandle(*f, conn, *info, orConn);
  if (orConn) orConn->Close();
  handlerFinished();
  conn->Close();
}

std::pair<bool, Listeners> serverSetup(asio::any_io_executor mainEx) {
  auto cfg = getServerConfig();
  if (!cfg) log::Fatal(cfg.error().Message());
  auto info = std::make_shared<const ServerConfig>(std::move(*cfg));

  bool launched = false;
  Listeners listeners;
  for (const auto& bind : info->bindAddrs) {
    const std::string& name = bind.methodName;
    auto t = transports::Get(name);
    if (!t) {
      WriteLine("SMETHOD-ERROR", {name, "no such transport is supported"});
      continue;
    }
    auto f = t->ServerFactory(stateDir, bind.options);
    if (!f) {
      WriteLine("SMETHOD-ERROR", {name, f.error().Message()});
      continue;
    }
    auto ln = net::Listener::Listen(mainEx, bind.addr);
    if (!ln) {
      WriteLine("SMETHOD-ERROR", {name, ln.error().Message()});
      continue;
    }
    std::shared_ptr<net::Listener> shared = std::move(*ln);
    asio::co_spawn(mainEx, serverAcceptLoop(*f, shared, info), asio::detached);
    std::string args = "ARGS:";
    if (auto a = (*f)->Args()) args += EncodeSmethodArgs(*a);
    WriteLine("SMETHOD", {name, shared->Addr(), args});
    log::Infof("%s - registered listener: %s", name, log::ElideAddr(shared->Addr()));
    listeners.push_back(std::move(shared));
    launched = true;
  }
  WriteLine("SMETHODS", {"DONE"});
  return {launched, std::move(listeners)};
}

}  // namespace vp::vesperproxy
