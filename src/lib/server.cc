#include "lib/server.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "common/log/log.h"
#include "core/format.h"
#include "lib/extorport.h"

namespace vp::lib {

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
  explicit ActiveGuard(std::atomic<uint64_t>& active) : active_(active) {
    active_.fetch_add(1, std::memory_order_relaxed);
  }
  ~ActiveGuard() { active_.fetch_sub(1, std::memory_order_relaxed); }
  ActiveGuard(const ActiveGuard&) = delete;
  ActiveGuard& operator=(const ActiveGuard&) = delete;

 private:
  std::atomic<uint64_t>& active_;
};

// The client's side while Tor answers the Extended ORPort exchange. What the
// client sends meanwhile is held for Tor; if its stream ends or fails, the
// first side to end closes both, as in the relay: the exchange is ended at
// once rather than when its time runs out, which a Tor that does not answer
// would otherwise make every such client wait for.
class ClientWatch : public std::enable_shared_from_this<ClientWatch> {
 public:
  // Held at most; a client that sends more before Tor has answered is no
  // longer watched, and waits for the exchange as before.
  static constexpr size_t kMaxHeld = 64 * 1024;

  explicit ClientWatch(net::ConnPtr client) : client_(std::move(client)) {}

  void Start() { Arm(); }
  // The connection to the Extended ORPort, once it is open.
  void Dialed(const net::ConnPtr& tor) {
    tor_ = tor;
    if (ended_) tor->Close();
  }
  // Stops watching (a wait under way is ended, and its completion finds
  // the watch stopped); returns what the watch held.
  std::vector<uint8_t> Stop() {
    stopped_ = true;
    tor_.reset();
    if (waiting_) client_->CancelRead();
    return std::move(held_);
  }
  bool Ended() const { return ended_; }

 private:
  // `declined`: how many reads in a row have declined although the
  // connection said it was readable at once (it may have guessed, from a
  // read that filled its buffer). After a second such decline it is not
  // guessing, and the watch stops rather than spin.
  void Arm(int declined = 0) {
    waiting_ = true;
    const bool now = client_->ReadableOrNotify([self = shared_from_this()](Result<void> ready) {
      self->waiting_ = false;
      if (self->stopped_) return;
      if (!ready) {
        self->End();
        return;
      }
      self->Drain(0);
    });
    if (now) {
      waiting_ = false;
      Drain(declined + 1);
    }
  }

  void Drain(int declined) {
    std::array<uint8_t, 4096> buf;
    while (held_.size() < kMaxHeld) {
      auto r =
          client_->TryRead(std::span(buf).first(std::min(buf.size(), kMaxHeld - held_.size())));
      if (!r) {
        if (declined < 2) Arm(declined);
        return;
      }
      if (!*r) {
        End();
        return;
      }
      held_.insert(held_.end(), buf.begin(), buf.begin() + **r);
      declined = 0;
    }
  }

  void End() {
    ended_ = true;
    if (tor_) tor_->Close();
  }

  net::ConnPtr client_;
  net::ConnPtr tor_;
  std::vector<uint8_t> held_;
  bool waiting_ = false, stopped_ = false, ended_ = false;
};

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
  scope.Own(*remote);
  if (!UsesExtOrPort(info)) {
    auto tor = co_await ConnectToTor(info, client_addr, name);
    if (!tor) {
      clog.Errorf("failed to connect to ORPort: %s", log::ElideError(tor.error()));
      co_return std::nullopt;
    }
    scope.Own(*tor);
    co_return ServerReady{clog, std::move(*tor), std::move(*remote)};
  }
  auto watch = std::make_shared<ClientWatch>(*remote);
  watch->Start();
  // (Named, not a temporary in the co_await: g++ 12 destroys those twice.)
  std::function<void(const net::ConnPtr&)> dialed = [watch](const net::ConnPtr& c) {
    watch->Dialed(c);
  };
  auto tor = co_await ConnectToTor(info, client_addr, name, std::move(dialed));
  const std::vector<uint8_t> held = watch->Stop();
  if (!tor) {
    if (watch->Ended()) {
      clog.Infof("connection to the ORPort abandoned: the client went away");
    } else {
      clog.Errorf("failed to connect to ORPort: %s", log::ElideError(tor.error()));
    }
    co_return std::nullopt;
  }
  scope.Own(*tor);
  // What the client sent while Tor answered goes first; the relay then finds
  // the client's end, if it came, and closes both.
  if (!held.empty()) {
    if (auto w = co_await (*tor)->Write(held); !w) {
      clog.Errorf("failed to connect to ORPort: %s", log::ElideError(w.error()));
      co_return std::nullopt;
    }
    stats.bytes_in.fetch_add(held.size(), std::memory_order_relaxed);
  }
  co_return ServerReady{clog, std::move(*tor), std::move(*remote)};
}

}  // namespace

asio::awaitable<void> ServerHandler(base::ServerFactoryPtr f,
                                    std::shared_ptr<const pt::ServerConfig> info,
                                    std::shared_ptr<TransportStats> stats, HandlerScope& scope,
                                    net::ConnPtr conn) {
  // Counted until the relay, which outlives this coroutine, has ended.
  scope.Keep(std::make_shared<ActiveGuard>(stats->active));
  auto ready = co_await HandshakeAndConnect(f, *info, *stats, scope, std::move(conn));
  if (!ready) co_return;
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
    log::Warnf("%s", message);
    out.WriteLog(pt::LogSeverity::kWarning, message);
  }
}

asio::awaitable<void> StatusReports(pt::StatusWriter& out, const StatsRegistry& stats,
                                    std::chrono::seconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    for (const auto& s : stats.All()) {
      const std::vector<std::string> args = StatusArgs(*s);
      out.WriteLine("STATUS", {args[0], args[1], args[2], args[3], args[4], args[5]});
    }
  }
}

Setup ServerSetup(const Context& ctx, std::shared_ptr<const pt::ServerConfig> cfg) {
  pt::StatusWriter& out = *ctx.status;
  Setup setup;
  // Tests that run a set-up without a registry still count, unseen.
  StatsRegistry* stats = ctx.stats != nullptr ? ctx.stats : new StatsRegistry;
  for (const auto& bind : cfg->bind_addrs) {
    const std::string& name = bind.method_name;
    auto t = ctx.registry->Get(name);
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
    auto ln = ctx.Listen(bind.addr);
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
    std::string client_args;
    if (auto a = (*f)->Args()) {
      args += pt::EncodeSmethodArgs(*a);
      for (const auto& [key, values] : a->Map()) {
        for (const auto& value : values) {
          client_args += (client_args.empty() ? "" : ";") + key + "=" + value;
        }
      }
    }
    out.WriteLine("SMETHOD", {name, shared->Addr(), args});
    log::Infof("%s - registered listener: %s", name, log::ElideAddr(shared->Addr()));
    setup.methods.push_back({name, shared->Endpoint().port(), std::move(client_args)});
    setup.listeners.push_back(std::move(shared));
    setup.launched = true;
  }
  out.WriteLine("SMETHODS", {"DONE"});
  if (setup.launched && ctx.stats != nullptr) {
    asio::co_spawn(ctx.main, StatusReports(out, *ctx.stats, ctx.status_interval),
                   LogEscaped("status reports failed"));
  }
  return setup;
}

}  // namespace vp::lib
