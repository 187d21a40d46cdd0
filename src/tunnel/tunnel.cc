#include "tunnel/tunnel.h"

#include <unistd.h>
#include <vesperproxy/vesperproxy.h>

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
#include "runtime/hardening.h"
#include "runtime/log_rotation.h"
#include "runtime/process_setup.h"
#include "runtime/sandbox.h"
#include "runtime/serve.h"
#include "runtime/termmon.h"
#include "socks5server/wire.h"
#include "transports/registry.h"
#include "tunnel/owner.h"

namespace vp::tunnel {

namespace asio = boost::asio;
namespace log = common::log;
namespace socks5 = socks5server;

namespace {

constexpr const char* kName = "vesper-tunnel";

void WriteAll(int fd, const std::string& s) {
  (void)WriteFull(fd, s);
}

// Open connections end with the process; no destructor runs.
[[noreturn]] void ExitNow(int status) {
  // _Exit doesn't flush stdio buffers, so this is the last chance for buffered output.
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

// The client or bridge, once started: what the signals act on.
vp_client* running_client = nullptr;
vp_bridge* running_bridge = nullptr;

asio::awaitable<void> Lifecycle(runtime::TermMonitor& mon) {
  int sig = co_await mon.Wait(runtime::Until::kSignal);
  if (sig != SIGTERM) {
    // SIGINT: stop accepting, let the connections in progress finish.
    vp_client_close_listeners(running_client);
    vp_bridge_close_listeners(running_bridge);
    co_await mon.Wait(runtime::Until::kSignalOrNoHandlers);
  }
  log::Noticef("%s - terminated", kName);
  ExitNow(0);
}

void ConnEvent(void* mon, int delta) {
  if (delta > 0) {
    static_cast<runtime::TermMonitor*>(mon)->OnHandlerStart();
  } else {
    static_cast<runtime::TermMonitor*>(mon)->OnHandlerFinish();
  }
}

// Log rotation renames the file and sends SIGHUP: the library's log is
// opened again after the program's own.
void ReopenLibraryLog() {
  int r = running_client != nullptr   ? vp_client_reopen_log(running_client)
          : running_bridge != nullptr ? vp_bridge_reopen_log(running_bridge)
                                      : VP_OK;
  if (r != VP_OK) log::Errorf("%s - failed to reopen the log file: %s", kName, vp_strerror(r));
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

Result<void> MakeStateDirectory(const Options& o) {
  if (o.state.empty()) return {};
  if (auto r = MakeDirectories(o.state); !r) {
    return Fail(Error(Sprintf("cannot create state directory %s: %s", o.state, r.error()))
                    .WithAdvice(r.error().Advice()));
  }
  return {};
}

// Whether the state directory holds no identity yet: the server then
// creates one, and prints the client's arguments once.
bool FreshState(const Options& o) {
  if (o.state.empty()) return false;
  // Asked of the file layer, which takes the path as UTF-8 on every
  // platform (std::filesystem reads a narrow path in Windows' ANSI code
  // page, where a non-ASCII --state is another folder).
  const auto state_file = ReadFile(JoinPath(o.state, "vesper_state.json"), 1);
  return !state_file && IsNotExist(state_file.error());
}

// The client's arguments that the server side of the options gives, with
// the identity in `state` (made there when it has none).
Result<std::string> ClientArgsOf(const Options& o, const std::string& state,
                                 const std::optional<Args>& options) {
  auto registry = transports::NewRegistry();
  if (!registry) return Fail(Sprintf("failed to initialize transports: %s", registry.error()));
  auto t = (*registry)->Get(o.transport);
  if (!t) return Fail(Sprintf("no such transport: %s", o.transport));
  auto f = t->ServerFactory(state, options);
  if (!f) {
    return Fail(Error(Sprintf("%s server: %s", o.transport, f.error().Message()))
                    .WithAdvice(f.error().Advice()));
  }
  const auto client_args = (*f)->Args();
  return client_args ? client_args->Encoded() : std::string();
}

// --print-args: reads the identity (making it only where --args gives
// its keys), prints the client's arguments and ends. Returns the exit
// status on failure.
Result<void> PrintArgs(const Options& o, int& status) {
  status = 2;
  auto options = ParseArgsFlag(o);
  if (!options) return Fail(options.error());
  status = 1;
  if (!o.state.empty()) {
    // Printing must not make an identity nobody serves: a wrong --state
    // would hand out a cert no server knows.
    if (FreshState(o) && o.transport == "vesper" && o.args.empty()) {
      return Fail(Error(Sprintf("no identity in %s", o.state))
                      .WithAdvice("start the server once with this --state (it creates the "
                                  "identity and prints the client's arguments), or give the "
                                  "--state the server uses"));
    }
    if (auto r = MakeStateDirectory(o); !r) return r;
  }
  std::string state = o.state;
  if (!state.empty()) {
    auto as_owner = BecomeOwnerOf(state);
    if (!as_owner) return Fail(as_owner.error());
    state = *as_owner;
  }
  auto line = ClientArgsOf(o, state, *options);
  if (!line) return Fail(line.error());
  WriteAll(STDOUT_FILENO, *line + "\n");
  ExitNow(0);
}

// A listener that could not open after the identity was made: the
// operator still gets the client's arguments once, as when it serves.
void PrintNewIdentity(const Options& o) {
  auto options = ParseArgsFlag(o);
  if (!options) return;
  auto line = ClientArgsOf(o, o.state, *options);
  if (line && !line->empty()) WriteAll(STDOUT_FILENO, *line + "\n");
}

// The form of Tor's ServerTransportOptions: "name:key=value;...", with
// '\\', ':', '=' and ';' escaped.
std::string TransportOptions(const std::string& name, const Args& args) {
  auto escape = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\\' || c == ':' || c == '=' || c == ';') out += '\\';
      out += c;
    }
    return out;
  };
  std::string out;
  for (const auto& [key, values] : args.Map()) {
    for (const auto& value : values) {
      if (!out.empty()) out += ';';
      out += name + ":" + escape(key) + "=" + escape(value);
    }
  }
  return out;
}

// The library's configuration for the options, or the error of an --args
// that cannot be read.
Result<vp_config*> ConfigOf(const Options& o, runtime::TermMonitor* mon) {
  auto parsed = ParseArgsFlag(o);
  if (!parsed) return Fail(parsed.error());
  vp_config* cfg = vp_config_new();
  if (cfg == nullptr) return Fail("out of memory");
  auto set = [cfg](const char* key, const std::string& value) {
    (void)vp_config_set(cfg, key, value.c_str());
  };
  const std::string& t = o.transport;
  if (o.side == Side::kServer) {
    set("server_transports", t);
    set("server_bindaddr", t + "-" + o.listen);
    set("server_forward", o.forward);
    if (*parsed) set("server_transport_options", TransportOptions(t, **parsed));
  } else {
    Args args = parsed->value_or(Args{});
    if (t == "courier_lite") {
      // courier_lite reaches its server by URL; the dialled address is only
      // where the URL (or the front) leads.
      args.Add("url", o.connect);
    }
    set("client_transports", t);
    set("client_bindaddr", t + "-" + o.listen);
    // With --socks, each request names its target.
    if (!o.socks) set("client_target", o.connect);
    set("client_args", args.Encoded());
    if (!o.proxy.empty()) set("proxy", o.proxy);
  }
  if (!o.state.empty()) set("state_location", o.state);
  set("log_level", o.log_level);
  if (!o.log.empty()) set("log_file", o.log);
  set("unsafe_logging", o.unsafe_logging ? "1" : "0");
  set("program_name", kName);
  vp_config_set_conn_events(cfg, ConnEvent, mon);
  return cfg;
}

// A start the library refused: the exit status, the message and its advice.
int StartFailure(const Options& o, int code, const std::string& detail) {
  const size_t nl = detail.find('\n');
  const std::string message = detail.substr(0, nl);
  const std::string advice = nl == std::string::npos ? "" : detail.substr(nl + 1);
  const char* side = o.side == Side::kServer ? "server" : "client";
  const std::string args_refused = o.side == Side::kServer
                                       ? "bad value for server_transport_options"
                                       : "bad value for client_args";
  if (vp_strerror(code) == args_refused) {
    return UsageFailure(
        Error(Sprintf("invalid --args for %s: %s", o.transport, message)).WithAdvice(advice));
  }
  switch (code) {
    case VP_ERR_TRANSPORTS:
      return Failure(Sprintf("%s %s: %s", o.transport, side, message), advice);
    case VP_ERR_NOTHING_LAUNCHED:
      return Failure(Sprintf("cannot listen on %s: %s", o.listen, message), advice);
    default:
      return Failure(detail.empty() ? vp_strerror(code) : message, advice);
  }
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
  int status = 1;
  if (o.print_args) {
    auto printed = PrintArgs(o, status);
    if (status == 2) return UsageFailure(printed.error());
    return Failure(printed.error().Message(), printed.error().Advice());
  }
  const bool fresh = o.side == Side::kServer && FreshState(o);

  // Neither the context nor what it points to is destroyed: the process
  // ends by _Exit while they are in use.
  auto* main_ctx = new asio::io_context(1);
  auto* mon = new runtime::TermMonitor(*main_ctx, runtime::ParentWatch::kNone);
  // As the bridge does: log rotation renames the file, SIGHUP opens a new one.
  runtime::ReopenLogOnHangup(*main_ctx, ReopenLibraryLog);

  auto cfg = ConfigOf(o, mon);
  if (!cfg) return UsageFailure(cfg.error());
  if (auto r = MakeStateDirectory(o); !r) return Failure(r.error().Message(), r.error().Advice());
  const int started = o.side == Side::kServer ? vp_bridge_start(*cfg, &running_bridge)
                                              : vp_client_start(*cfg, &running_client);
  if (started != VP_OK) {
    if (started == VP_ERR_NOTHING_LAUNCHED && fresh) PrintNewIdentity(o);
    return StartFailure(o, started, vp_config_error(*cfg));
  }
  vp_config_free(*cfg);

  if (running_bridge != nullptr) {
    // The identity is new: the operator needs the arguments once. They stay
    // readable with --print-args.
    const std::string line = vp_bridge_client_args(running_bridge, o.transport.c_str());
    if (fresh && !line.empty()) WriteAll(STDOUT_FILENO, line + "\n");
  }
  const int port = running_bridge != nullptr
                       ? vp_bridge_port(running_bridge, o.transport.c_str())
                       : vp_client_socks_port(running_client, o.transport.c_str());
  auto ep = *net::ParseEndpoint(o.listen);
  ep.port(static_cast<uint16_t>(port));
  const std::string addr = net::EndpointString(ep);
  log::Noticef("%s - %s %s listening on %s", kName, o.transport,
               o.side == Side::kServer ? "server" : "client", log::ElideAddr(addr));
  WriteAll(STDERR_FILENO, Sprintf("%s: %s %s listening on %s\n", kName, o.transport,
                                  o.side == Side::kServer ? "server" : "client", addr));

  if (!o.no_sandbox) {
    if (auto st = runtime::EnterSandbox(main_ctx->get_executor()); !st) {
      log::Warnf("%s - running without a system-call filter: %s", kName, st.error());
    } else {
      log::Infof("%s - sandboxed (%s)", kName, runtime::Describe(*st));
    }
  }
  asio::co_spawn(*main_ctx, Lifecycle(*mon),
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
