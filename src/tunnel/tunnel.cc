#include "tunnel/tunnel.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "common/log/log.h"
#include "core/file.h"
#include "core/format.h"
#include "core/path.h"
#include "core/program_args.h"
#include "net/address.h"
#include "net/dialer.h"
#include "net/io_pool.h"
#include "net/listener.h"
#include "proxy/dialer.h"
#include "pt/proxy_uri.h"
#include "runtime/context.h"
#include "runtime/hardening.h"
#include "runtime/log_rotation.h"
#include "runtime/process_setup.h"
#include "runtime/sandbox.h"
#include "runtime/serve.h"
#include "runtime/termmon.h"
#include "socks5server/server.h"
#include "transports/registry.h"
#include "tunnel/owner.h"

namespace vp::tunnel {

namespace asio = boost::asio;
namespace log = common::log;
namespace socks5 = socks5server;
namespace base = transports::base;
using runtime::ConnLog;
using runtime::Context;
using runtime::HandlerScope;
using runtime::Listeners;

namespace {

constexpr const char* kName = "vesper-tunnel";

void WriteAll(int fd, const std::string& s) {
  (void)WriteFull(fd, s);
}

// Open connections end with the process; no destructor runs.
[[noreturn]] void ExitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// The message, and on a line of its own what to do about it, when known.
int Failure(const std::string& message, const std::string& advice = "") {
  WriteAll(STDERR_FILENO, std::string(kName) + ": " + message + "\n");
  log::Errorf("%s - %s", kName, message);
  if (!advice.empty()) {
    WriteAll(STDERR_FILENO, std::string(kName) + ": " + advice + "\n");
    log::Errorf("%s - %s", kName, advice);
  }
  return 1;
}

// A usage error found after parsing: the message, its advice and the usage.
int UsageFailure(const Error& err) {
  std::string text = Sprintf("%s: %s\n", kName, err.Message());
  if (!err.Advice().empty()) text += Sprintf("%s: %s\n", kName, err.Advice());
  WriteAll(STDERR_FILENO, text + Usage());
  return 2;
}

asio::awaitable<void> Lifecycle(runtime::TermMonitor& mon, Listeners listeners) {
  int sig = co_await mon.Wait(runtime::Until::kSignal);
  if (sig != SIGTERM) {
    // SIGINT: stop accepting, let the connections in progress finish.
    for (const auto& l : listeners) l->Close();
    co_await mon.Wait(runtime::Until::kSignalOrNoHandlers);
  }
  log::Noticef("%s - terminated", kName);
  ExitNow(0);
}

net::DialFunc DialerFor(const std::optional<pt::ProxyUri>& proxy_uri) {
  if (!proxy_uri) return net::DirectDialer();
  // The URI was checked at start-up, so the dialer can be built.
  auto d = proxy::NewDialer(*proxy_uri, net::DirectDialer());
  return d ? std::move(*d) : net::DirectDialer();
}

asio::awaitable<void> ServerHandler(base::ServerFactoryPtr f, std::string forward,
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
  std::string connect;
  std::optional<pt::ProxyUri> proxy_uri;
  bool socks = false;
};

asio::awaitable<void> ClientHandler(std::shared_ptr<const ClientSide> c, HandlerScope& scope,
                                    net::ConnPtr conn) {
  const std::string name = c->factory->Transport()->Name();
  std::optional<socks5::Request> request;
  std::string target = c->connect;
  if (c->socks) {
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
  net::DialFunc watched = [inner = DialerFor(c->proxy_uri), dialed](
                              std::string network,
                              std::string address) -> asio::awaitable<Result<net::ConnPtr>> {
    auto r = co_await inner(std::move(network), std::move(address));
    *dialed = r.has_value();
    co_return r;
  };
  auto remote = co_await c->factory->Dial("tcp", target, std::move(watched), c->args);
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

// --args, with --prefix added as vesper's "prefix".
Result<std::optional<Args>> ParseArgsFlag(const Options& o) {
  std::optional<Args> args;
  if (!o.args.empty()) {
    auto a = socks5::ParseClientParameters(o.args);
    if (!a) return Fail(Sprintf("invalid --args: %s", a.error().Message()));
    args = std::move(*a);
  }
  if (!o.prefix.empty()) {
    if (!args) args.emplace();
    if (args->Get("prefix")) return Fail("give the prefix once: --prefix or prefix= in --args");
    args->Add("prefix", o.prefix);
  }
  return args;
}

// Builds the server side's factory and, with --print-args, prints the
// client's arguments and ends. Returns the exit status on failure.
Result<base::ServerFactoryPtr> ServerFactory(const Options& o, base::TransportPtr t, int& status) {
  status = 2;
  auto options = ParseArgsFlag(o);
  if (!options) return Fail(options.error());
  status = 1;
  bool fresh = false;
  if (!o.state.empty()) {
    // Asked of the file layer, which takes the path as UTF-8 on every
    // platform (std::filesystem reads a narrow path in Windows' ANSI code
    // page, where a non-ASCII --state is another folder).
    const auto state_file = ReadFile(JoinPath(o.state, "vesper_state.json"), 1);
    fresh = !state_file && IsNotExist(state_file.error());
    // Printing must not make an identity nobody serves: a wrong --state
    // would hand out a cert no server knows.
    if (o.print_args && fresh && o.transport == "vesper" && o.args.empty()) {
      return Fail(Error(Sprintf("no identity in %s", o.state))
                      .WithAdvice("start the server once with this --state (it creates the "
                                  "identity and prints the client's arguments), or give the "
                                  "--state the server uses"));
    }
    if (auto r = MakeDirectories(o.state); !r) {
      return Fail(Error(Sprintf("cannot create state directory %s: %s", o.state, r.error()))
                      .WithAdvice(r.error().Advice()));
    }
  }
  std::string state = o.state;
  if (o.print_args && !state.empty()) {
    auto as_owner = BecomeOwnerOf(state);
    if (!as_owner) return Fail(as_owner.error());
    state = *as_owner;
  }
  auto f = t->ServerFactory(state, *options);
  if (!f) {
    return Fail(Error(Sprintf("%s server: %s", o.transport, f.error().Message()))
                    .WithAdvice(f.error().Advice()));
  }
  const auto client_args = (*f)->Args();
  const std::string line = client_args ? EncodeArgs(*client_args) : std::string();
  if (o.print_args) {
    WriteAll(STDOUT_FILENO, line + "\n");
    ExitNow(0);
  }
  // The identity is new: the operator needs the arguments once. They stay
  // readable with --print-args.
  if (fresh && !line.empty()) WriteAll(STDOUT_FILENO, line + "\n");
  return *f;
}

Result<std::shared_ptr<const ClientSide>> ClientSideFor(const Options& o, base::TransportPtr t,
                                                        int& status) {
  status = 2;
  auto parsed = ParseArgsFlag(o);
  if (!parsed) return Fail(parsed.error());
  Args args = parsed->value_or(Args{});
  auto side = std::make_shared<ClientSide>();
  side->socks = o.socks;
  side->connect = o.connect;
  if (o.transport == "courier_lite") {
    // courier_lite reaches its server by URL; the dialled address is only
    // where the URL (or the front) leads.
    args.Add("url", o.connect);
  }
  if (!o.proxy.empty()) side->proxy_uri = *pt::ParseProxyUri(o.proxy);
  status = 1;
  if (!o.state.empty()) {
    if (auto r = MakeDirectories(o.state); !r) {
      return Fail(Error(Sprintf("cannot create state directory %s: %s", o.state, r.error()))
                      .WithAdvice(r.error().Advice()));
    }
  }
  auto f = t->ClientFactory(o.state);
  if (!f) {
    return Fail(Error(Sprintf("%s client: %s", o.transport, f.error().Message()))
                    .WithAdvice(f.error().Advice()));
  }
  status = 2;
  auto a = (*f)->ParseArgs(args);
  if (!a) {
    return Fail(Error(Sprintf("invalid --args for %s: %s", o.transport, a.error().Message()))
                    .WithAdvice(a.error().Advice()));
  }
  side->factory = *f;
  side->args = *a;
  return std::shared_ptr<const ClientSide>(side);
}

// Before any key is read: no core file and no same-user debugger gets one,
// and files are written only in the state directory and the log's folder.
void Harden(const Options& o) {
  if (!o.allow_core_dumps) {
    if (auto r = runtime::ForbidCoreDumps(); !r) log::Warnf("%s - %s", kName, r.error());
  }
  // A --print-args run prints and ends before it serves anything.
  if (o.no_sandbox || o.print_args) return;
  runtime::SandboxPolicy policy;
  if (!o.state.empty()) {
    // Made here, before writes are confined to it; a failure is reported
    // where the state is read.
    (void)MakeDirectories(o.state);
    policy.writable_dirs.push_back(o.state);
  }
  if (!o.log.empty()) {
    policy.writable_dirs.push_back(std::filesystem::path(CleanPath(o.log)).parent_path().string());
    if (policy.writable_dirs.back().empty()) policy.writable_dirs.back() = ".";
  }
  if (auto r = runtime::RestrictWrites(policy); !r) {
    log::Warnf("%s - writes are not confined: %s", kName, r.error());
  }
}

int Run(int argc, char** argv) {
  runtime::GuardStandardDescriptors();
  runtime::IgnoreBrokenPipes();

  std::vector<std::string> argv_rest = ProgramArgs(argc, argv);
  if (!argv_rest.empty()) argv_rest.erase(argv_rest.begin());
  ParsedCommand cmd = ParseCommand(argv_rest);
  switch (cmd.outcome) {
    case ParsedCommand::Outcome::kHelp:
    case ParsedCommand::Outcome::kVersion:
      WriteAll(STDOUT_FILENO, cmd.text);
      return 0;
    case ParsedCommand::Outcome::kUsageError:
      WriteAll(STDERR_FILENO, cmd.text);
      return 2;
    case ParsedCommand::Outcome::kRun:
      break;
  }
  const Options& o = cmd.options;

  if (auto r = log::SetLogLevel(o.log_level); !r) {
    WriteAll(STDERR_FILENO,
             Sprintf("%s: invalid --log-level: %s (use ERROR, WARN, INFO or DEBUG)\n%s", kName,
                     r.error(), Usage()));
    return 2;
  }
  // A --print-args run (often root's, beside a running service) leaves the
  // service's log alone: a file it created would be root's.
  const bool log_to_file = !o.log.empty() && !o.print_args;
  if (auto r = log::Init(log_to_file ? log::Output::kFile : log::Output::kNone, o.log,
                         o.unsafe_logging ? log::Scrub::kNothing : log::Scrub::kAddresses);
      !r) {
    return Failure(Sprintf("cannot open log file %s: %s", o.log, r.error()),
                   FileError("open", o.log, r.error().Errno()).Advice());
  }
  Harden(o);
  auto registry = transports::NewRegistry();
  if (!registry) {
    return Failure(Sprintf("failed to initialize transports: %s", registry.error()));
  }
  auto t = (*registry)->Get(o.transport);
  if (!t) return Failure(Sprintf("no such transport: %s", o.transport));

  // Neither the context nor what it points to is destroyed: the process
  // ends by _Exit while they are in use.
  auto* main_ctx = new asio::io_context(1);
  auto* ctx = new Context;
  ctx->main = main_ctx->get_executor();
  auto* mon = new runtime::TermMonitor(*main_ctx, runtime::ParentWatch::kNone);
  ctx->handlers = mon;
  // As the bridge does: log rotation renames the file, SIGHUP opens a new one.
  runtime::ReopenLogOnHangup(*main_ctx);

  runtime::Handler handler;
  int status = 1;
  if (o.side == Side::kServer) {
    auto f = ServerFactory(o, t, status);
    if (!f) {
      if (status == 2) return UsageFailure(f.error());
      return Failure(f.error().Message(), f.error().Advice());
    }
    handler = [f = *f, forward = o.forward](HandlerScope& scope, net::ConnPtr conn) {
      return ServerHandler(f, forward, scope, std::move(conn));
    };
  } else {
    auto side = ClientSideFor(o, t, status);
    if (!side) {
      if (status == 2) return UsageFailure(side.error());
      return Failure(side.error().Message(), side.error().Advice());
    }
    handler = [side = *side](HandlerScope& scope, net::ConnPtr conn) {
      return ClientHandler(side, scope, std::move(conn));
    };
  }

  ctx->pool = new net::IoPool(net::IoPool::DefaultSize());
  auto ln = net::Listener::Listen(ctx->main, *net::ParseEndpoint(o.listen), ctx->Picker());
  if (!ln) return Failure(Sprintf("cannot listen on %s: %s", o.listen, ln.error().Message()));
  std::shared_ptr<net::Listener> shared = std::move(*ln);
  runtime::Serve(*ctx, shared, o.transport, std::move(handler));
  log::Noticef("%s - %s %s listening on %s", kName, o.transport,
               o.side == Side::kServer ? "server" : "client", log::ElideAddr(shared->Addr()));
  WriteAll(STDERR_FILENO, Sprintf("%s: %s %s listening on %s\n", kName, o.transport,
                                  o.side == Side::kServer ? "server" : "client", shared->Addr()));

  if (!o.no_sandbox) {
    if (auto st = runtime::EnterSandbox(ctx->main); !st) {
      log::Warnf("%s - running without a system-call filter: %s", kName, st.error());
    } else {
      log::Infof("%s - sandboxed (%s)", kName, runtime::Describe(*st));
    }
  }
  asio::co_spawn(*main_ctx, Lifecycle(*mon, Listeners{shared}),
                 runtime::LogEscaped(std::string(kName) + " - lifecycle failed"));
  main_ctx->run();
  return 0;
}

}  // namespace

// The context and what it points to are never destroyed, on any way out:
// the process ends by _Exit.
void Main(int argc, char** argv) {
  ExitNow(Run(argc, argv));
}

}  // namespace vp::tunnel
