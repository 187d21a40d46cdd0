// The accept-and-serve loop both modes share, and the shape every
// connection handler has.
//
// A listener's accepting task runs on the main io_context; each accepted
// connection gets its own handler task on the connection's executor (a
// worker of the pool). The handler runs inside a HandlerScope, which reports
// the handler's start and end to the termination monitor and closes every
// connection the handler owns, on every way out, exceptions included.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log.h"
#include "net/conn.h"
#include "net/listener.h"
#include "runtime/context.h"
#include "runtime/termmon.h"

namespace vp::runtime {

namespace asio = boost::asio;

// Shared by the entry point, which closes them, and their accepting tasks.
using Listeners = std::vector<std::shared_ptr<net::Listener>>;

// Logs an exception that escaped a connection's work.
using EscapeLog = std::function<void(std::exception_ptr)>;

// One handler's stay: the start report on construction; on destruction
// every owned connection closed (the last owned first) and then the finish
// report. With no monitor nothing is reported.
class HandlerScope {
 public:
  explicit HandlerScope(HandlerCount* mon, std::shared_ptr<const EscapeLog> on_escape = nullptr);
  ~HandlerScope();
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;

  void Own(net::ConnPtr conn);
  // Holds `thing` (a guard, say) for as long as the stay lasts.
  void Keep(std::shared_ptr<void> thing);

  // Moves this stay (its connections, its finish report) to a scope that
  // can outlive the handler's coroutine; this one then closes and reports
  // nothing.
  std::shared_ptr<HandlerScope> Extend();
  // Reports an exception that escaped the connection's work as the
  // handler's task reports one that escapes it.
  void Escaped(std::exception_ptr e) const;

 private:
  HandlerCount* mon_;
  std::shared_ptr<const EscapeLog> on_escape_;
  std::vector<net::ConnPtr> conns_;
  std::vector<std::shared_ptr<void>> kept_;
  bool extended_ = false;
};

// The log lines about one connection: "<name>(<addr>) - <message>", with
// the transport's name and the scrubbed peer address. A peer can cause any
// of them, so each kind (transport, level, format) is rate-limited as
// common::log::Admit says.
class ConnLog {
 public:
  ConnLog(std::string name, std::string addr) : name_(std::move(name)), addr_(std::move(addr)) {}

  template <typename... A>
  void Errorf(std::string_view fmt, const A&... a) const {
    if (!common::log::Admit(common::log::kLevelError, name_, fmt)) return;
    common::log::Errorf(Prefixed(fmt), name_, addr_, a...);
  }
  template <typename... A>
  void Warnf(std::string_view fmt, const A&... a) const {
    if (!common::log::Admit(common::log::kLevelWarn, name_, fmt)) return;
    common::log::Warnf(Prefixed(fmt), name_, addr_, a...);
  }
  template <typename... A>
  void Infof(std::string_view fmt, const A&... a) const {
    if (!common::log::Admit(common::log::kLevelInfo, name_, fmt)) return;
    common::log::Infof(Prefixed(fmt), name_, addr_, a...);
  }

 private:
  static std::string Prefixed(std::string_view fmt) { return "%s(%s) - " + std::string(fmt); }

  std::string name_, addr_;
};

// A handler's last step: relays between Tor's side and the transport's side
// until either ends, then logs how the connection closed. Returns at once:
// the relay takes `scope` over (see HandlerScope::Extend), so the handler's
// coroutine ends and an idle tunnel holds no coroutine frame.
void RelayAndLog(HandlerScope& scope, ConnLog log, net::ConnPtr tor, net::ConnPtr transport);
// The same, counting the bytes Tor's side receives and sends.
void RelayAndLog(HandlerScope& scope, ConnLog log, net::ConnPtr tor, net::ConnPtr transport,
                 std::atomic<uint64_t>* to_tor, std::atomic<uint64_t>* from_tor);

// A connection handler. `conn` is already owned by `scope`; the handler
// hands every connection it opens to the scope as well.
using Handler = std::function<asio::awaitable<void>(HandlerScope& scope, net::ConnPtr conn)>;

// The accepting task of acceptor `acceptor` of `ln` (Listener::Acceptors),
// run on that acceptor's executor: each accepted connection is handed to
// `on_conn`. The listener closed by the entry point ends the loop; so does
// a permanent network failure, which is logged and closes the listener. Any
// other failure, such as running out of file descriptors, pauses briefly
// (growing up to a second while it lasts) and accepts again, so the loop
// never spins. A condition all of a listener's acceptors meet is logged
// once.
asio::awaitable<void> AcceptLoop(std::shared_ptr<net::Listener> ln, size_t acceptor,
                                 std::function<void(net::ConnPtr)> on_conn, std::string name);
// The same for the first acceptor of a listener without a name. Not a
// default argument: g++ 12 destroys a default argument's temporary twice
// when it is made inside a co_await.
inline asio::awaitable<void> AcceptLoop(std::shared_ptr<net::Listener> ln,
                                        std::function<void(net::ConnPtr)> on_conn) {
  return AcceptLoop(std::move(ln), 0, std::move(on_conn), std::string());
}

// Starts `ln`'s accepting tasks, one per acceptor on its executor (ctx.main
// for a listener of one); every accepted connection runs `handler` in a
// task of its own on the connection's executor. `name` (the
// transport's) names the listener in log lines.
void Serve(const Context& ctx, std::shared_ptr<net::Listener> ln, std::string name,
           Handler handler);

// The completion handler of every task the driver spawns: an exception that
// escaped the task is logged at error level, prefixed with `what`.
std::function<void(std::exception_ptr)> LogEscaped(std::string what);

}  // namespace vp::runtime
