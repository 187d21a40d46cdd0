#include "vesperproxy/server.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log/log.h"
#include "core/format.h"
#include "vesperproxy/extorport.h"

namespace vp::vesperproxy {

using runtime::ConnLog;
using runtime::HandlerScope;
using runtime::Listeners;
using runtime::LogEscaped;
using runtime::RelayAndLog;
using runtime::Serve;

namespace log = common::log;

namespace {

// Counts a connection as active for as long as its handler runs.
class ActiveGuard {
 public:
  // Keeps only a reference, so the counter must outlive the guard.
  explicit ActiveGuard(std::atomic<uint64_t>& active) : active_(active) {
    active_.fetch_add(1, std::memory_order_relaxed);
  }
  ~ActiveGuard() { active_.fetch_sub(1, std::memory_order_relaxed); }
  // A copy would subtract a second time for a single add.
  ActiveGuard(const ActiveGuard&) = delete;
  ActiveGuard& operator=(const ActiveGuard&) = delete;

 private:
  std::atomic<uint64_t>& active_;
};

}  // namespace

namespace {

// What the relay needs once the handshake is done and the ORPort reached.
struct ServerReady {
  ConnLog log;
  net::ConnPtr tor, remote;
};

// Everything before the relay, in a coroutine of its own so that what only
// the handshake needs is freed before the relay starts instead of staying
// in the handler's frame for the tunnel's life.
asio::awaitable<std::optional<ServerReady>> HandshakeAndConnect(const base::ServerFactoryPtr& f,
                                                                const pt::ServerConfig& info,
                                                                TransportStats& stats,
                                                                HandlerScope& scope,
                                                                net::ConnPtr conn) {
  const std::string name = f->Transport()->Name();
  const std::string client_addr = conn->RemoteAddr();
  const ConnLog clog(name, log::ElideAddr(client_addr));
  clog.Infof("new connection");
  // Counted before the handshake, so the total also includes connections whose handshake is still
  // running or threw.
  stats.connections.fetch_add(1, std::memory_order_relaxed);

  const auto started = std::chrono::steady_clock::now();
  auto remote = co_await f->WrapConn(conn);
  if (!remote) {
    stats.handshakes_failed.fetch_add(1, std::memory_order_relaxed);
    clog.Warnf("handshake failed: %s", log::ElideError(remote.error()));
    co_return std::nullopt;
  }
  stats.handshakes_ok.fetch_add(1, std::memory_order_relaxed);
  stats.handshake_seconds.Observe(std::chrono::steady_clock::now() - started);
  // Owned before the next wait: if ConnectToTor fails or throws, the scope's destructor closes the
  // wrapped connection first and then conn.
  scope.Own(*remote);
  auto tor = co_await ConnectToTor(info, client_addr, name);
  if (!tor) {
    clog.Errorf("failed to connect to ORPort: %s", log::ElideError(tor.error()));
    co_return std::nullopt;
  }
  scope.Own(*tor);
  co_return ServerReady{clog, std::move(*tor), std::move(*remote)};
}

}  // namespace

asio::awaitable<void> ServerHandler(base::ServerFactoryPtr f,
                                    std::shared_ptr<const pt::ServerConfig> info,
                                    std::shared_ptr<TransportStats> stats, HandlerScope& scope,
                                    net::ConnPtr conn) {
  // Counted until the relay, which outlives this coroutine, has ended.
  scope.Keep(std::make_shared<ActiveGuard>(stats->active));
  // The callee takes f, info and stats by reference, which holds because this frame owns them and
  // waits here until the call is done.
  auto ready = co_await HandshakeAndConnect(f, *info, *stats, scope, std::move(conn));
  if (!ready) co_return;
  // Bytes going to Tor add to bytes_in, those coming from it to bytes_out. The relay gets raw
  // pointers and runs on after this frame's stats pointer is gone, so another owner, such as the
  // registry, has to keep the counters alive.
  RelayAndLog(scope, std::move(ready->log), std::move(ready->tor), std::move(ready->remote),
              &stats->bytes_in, &stats->bytes_out);
}

void WarnUnknownOptions(pt::StatusWriter& out, const base::Transport& transport,
                        const vp::Args& options) {
  const std::vector<std::string> known = transport.ServerOptionKeys();
  for (const auto& [key, values] : options.Map()) {
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    const std::string message =
        Sprintf("%s - ignoring unknown ServerTransportOptions key '%s'", transport.Name(), key);
    // Passed as an argument, not as the format, so a % in the key is printed as it is.
    log::Warnf("%s", message);
    out.WriteLog(pt::LogSeverity::kWarning, message);
  }
}

// Holds out and stats by reference across its waits, so both must outlive the task.
asio::awaitable<void> StatusReports(pt::StatusWriter& out, const StatsRegistry& stats,
                                    std::chrono::seconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    // With as_tuple a cancelled wait arrives as ec instead of an exception, and ends the task
    // quietly.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    for (const auto& s : stats.All()) {
      const std::vector<std::string> args = StatusArgs(*s);
      // Relies on StatusArgs returning at least these six entries, in this order.
      out.WriteLine("STATUS", {args[0], args[1], args[2], args[3], args[4], args[5]});
    }
  }
}

std::pair<bool, Listeners> ServerSetup(const Context& ctx,
                                       std::shared_ptr<const pt::ServerConfig> cfg) {
  pt::StatusWriter& out = *ctx.status;
  bool launched = false;
  Listeners listeners;
  // Tests that run a set-up without a registry still count, unseen.
  StatsRegistry* stats = ctx.stats != nullptr ? ctx.stats : new StatsRegistry;
  for (const auto& bind : cfg->bind_addrs) {
    const std::string& name = bind.method_name;
    auto t = transports::Get(name);
    if (!t) {
      out.WriteLine("SMETHOD-ERROR", {name, "no such transport is supported"});
      continue;
    }
    auto f = t->ServerFactory(ctx.state_dir, bind.options);
    if (!f) {
      out.WriteLine("SMETHOD-ERROR", {name, f.error().Message()});
      if (const std::string& advice = f.error().Advice(); !advice.empty()) {
        const std::string line = Sprintf("%s - %s", name, advice);
        out.WriteLog(pt::LogSeverity::kError, line);
        log::Errorf("%s", line);
      }
      continue;
    }
    auto ln = net::Listener::Listen(ctx.main, bind.addr, ctx.Picker());
    if (!ln) {
      out.WriteLine("SMETHOD-ERROR", {name, ln.error().Message()});
      continue;
    }
    if (bind.options) WarnUnknownOptions(out, *t, *bind.options);
    std::shared_ptr<net::Listener> shared = std::move(*ln);
    auto transport_stats = stats->Add(name);
    Serve(ctx, shared, name,
          [f = *f, cfg, transport_stats](HandlerScope& scope, net::ConnPtr conn) {
            return ServerHandler(f, cfg, transport_stats, scope, std::move(conn));
          });
    std::string args = "ARGS:";
    if (auto a = (*f)->Args()) args += pt::EncodeSmethodArgs(*a);
    out.WriteLine("SMETHOD", {name, shared->Addr(), args});
    log::Infof("%s - registered listener: %s", name, log::ElideAddr(shared->Addr()));
    listeners.push_back(std::move(shared));
    launched = true;
  }
  out.WriteLine("SMETHODS", {"DONE"});
  if (launched && ctx.stats != nullptr) {
    asio::co_spawn(ctx.main, StatusReports(out, *ctx.stats, ctx.status_interval),
                   LogEscaped("status reports failed"));
  }
  return {launched, std::move(listeners)};
}

}  // namespace vp::vesperproxy
