#include "runtime/serve.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "runtime/heap_trim.h"
#include "runtime/relay.h"

namespace vp::runtime {

namespace log = common::log;

namespace {

asio::awaitable<void> RunHandler(std::shared_ptr<const Handler> handler, HandlerCount* mon,
                                 std::shared_ptr<const EscapeLog> on_escape, net::ConnPtr conn) {
  HandlerScope scope(mon, std::move(on_escape));
  scope.Own(conn);
  co_await (*handler)(scope, std::move(conn));
}

}  // namespace

HandlerScope::HandlerScope(HandlerCount* mon, std::shared_ptr<const EscapeLog> on_escape)
    : mon_(mon), on_escape_(std::move(on_escape)) {
  if (mon_ != nullptr) mon_->OnHandlerStart();
}

HandlerScope::~HandlerScope() {
  if (extended_) return;
  for (auto it = conns_.rbegin(); it != conns_.rend(); ++it) (*it)->Close();
  kept_.clear();
  NoteConnectionEnded();
  if (mon_ != nullptr) mon_->OnHandlerFinish();
}

void HandlerScope::Own(net::ConnPtr conn) {
  if (conn) conns_.push_back(std::move(conn));
}

void HandlerScope::Keep(std::shared_ptr<void> thing) {
  kept_.push_back(std::move(thing));
}

std::shared_ptr<HandlerScope> HandlerScope::Extend() {
  // The new scope's start report is this one's: it must not count twice.
  auto longer = std::make_shared<HandlerScope>(nullptr, std::move(on_escape_));
  longer->mon_ = mon_;
  longer->conns_ = std::move(conns_);
  longer->kept_ = std::move(kept_);
  extended_ = true;
  return longer;
}

void HandlerScope::Escaped(std::exception_ptr e) const {
  if (on_escape_) (*on_escape_)(e);
}

void RelayAndLog(HandlerScope& scope, ConnLog log, net::ConnPtr tor, net::ConnPtr transport) {
  RelayAndLog(scope, std::move(log), std::move(tor), std::move(transport), nullptr, nullptr);
}

void RelayAndLog(HandlerScope& scope, ConnLog log, net::ConnPtr tor, net::ConnPtr transport,
                 std::atomic<uint64_t>* to_tor, std::atomic<uint64_t>* from_tor) {
  StartRelay(std::move(tor), std::move(transport), from_tor, to_tor,
             [scope = scope.Extend(), log = std::move(log)](std::optional<Error> res,
                                                            std::exception_ptr thrown) {
               if (thrown) {
                 scope->Escaped(thrown);
               } else if (res) {
                 log.Warnf("closed connection: %s", log::ElideError(*res));
               } else {
                 log.Infof("closed connection");
               }
             });
}

std::function<void(std::exception_ptr)> LogEscaped(std::string what) {
  return [what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    std::string why = "unknown exception";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      why = x.what();
    } catch (...) {
    }
    log::Errorf("%s: %s", what, log::ElideError(Error(why)));
  };
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<net::Listener> ln, size_t acceptor,
                                 std::function<void(net::ConnPtr)> on_conn, std::string name) {
  using namespace std::chrono_literals;
  constexpr std::chrono::milliseconds first_pause = 5ms, longest_pause = 1s;
  std::chrono::milliseconds pause = first_pause;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Whether the last accept failed, for the growing pause. The log has one
  // line per run of failures, not one per retry, nor one per acceptor (the
  // listener keeps that state for all of them).
  bool paused = false;
  auto stop = [&](const Error& why) {
    if (ln->NoteStopped()) {
      log::Errorf("%s - stopped accepting connections: %s", name, log::ElideError(why));
    }
  };
  for (;;) {
    std::optional<Result<net::ConnPtr>> conn;
    // Placing a connection on a worker can throw (Asio opens descriptors
    // lazily); a task that ended by exception would leave the listener open
    // with nobody accepting, so this loop must see it and close it.
    std::string thrown;
    try {
      conn.emplace(co_await ln->AcceptOn(acceptor));
    } catch (const std::exception& x) {
      thrown = x.what();
    }
    if (!conn) {
      stop(Error(thrown));
      break;
    }
    if (*conn) {
      if (ln->NoteAccepted()) log::Infof("%s - accepting connections again", name);
      paused = false;
      pause = first_pause;
      on_conn(std::move(**conn));
      continue;
    }
    const Error& e = conn->error();
    if (ln->Closed()) break;
    if (e.IsNetwork() && !e.Temporary()) {
      stop(e);
      break;
    }
    // A temporary failure (no free descriptors, a connection aborted before
    // it was accepted): the condition usually persists for a while, and
    // accepting again at once would spin.
    if (!paused && ln->NotePaused()) {
      log::Warnf("%s - accepting connections paused: %s", name, log::ElideError(e));
    }
    paused = true;
    timer.expires_after(pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    pause = std::min(pause * 2, longest_pause);
  }
  ln->Close();
}

void Serve(const Context& ctx, std::shared_ptr<net::Listener> ln, std::string name,
           Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  HandlerCount* mon = ctx.handlers;
  // One completion handler for every connection's task, shared: each task
  // holds a pointer to it, not a copy of its message.
  auto on_escape =
      std::make_shared<const EscapeLog>(LogEscaped(name + " - connection handler failed"));
  std::function<void(net::ConnPtr)> on_conn = [shared, mon, on_escape](net::ConnPtr conn) {
    auto ex = conn->Executor();
    asio::co_spawn(ex, RunHandler(shared, mon, on_escape, std::move(conn)),
                   [on_escape](std::exception_ptr e) { (*on_escape)(e); });
  };
  // One accepting task per acceptor, on its executor: the main one, or
  // each worker's (Listener::ListenOnWorkers).
  for (size_t i = 0; i < ln->Acceptors(); i++) {
    asio::co_spawn(ln->AcceptorExecutor(i), AcceptLoop(ln, i, on_conn, name),
                   LogEscaped(name + " - accepting task failed"));
  }
}

}  // namespace vp::runtime
