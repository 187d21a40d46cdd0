#include "vesperproxy/entry.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/flags/flags.h"
#include "common/log/log.h"
#include "core/file.h"
#include "core/format.h"
#include "core/path.h"
#include "net/address.h"
#include "net/io_pool.h"
#include "pt/config.h"
#include "pt/pt.h"
#include "runtime/hardening.h"
#include "runtime/log_rotation.h"
#include "runtime/process_setup.h"
#include "runtime/sandbox.h"
#include "runtime/serve.h"
#include "runtime/termmon.h"
#include "runtime/version.h"
#include "transports/registry.h"
#include "vesperproxy/client.h"
#include "vesperproxy/context.h"
#include "vesperproxy/metrics.h"
#include "vesperproxy/server.h"

namespace vp::vesperproxy {

using runtime::GetVersion;
using runtime::Listeners;
using runtime::LogEscaped;
using runtime::ParentWatch;
using runtime::ReopenLogOnHangup;
using runtime::Serve;
using runtime::StdinAtStart;
using runtime::TermMonitor;
using runtime::Until;

namespace log = common::log;
namespace flags = common::flags;

namespace {

std::string exec_name;

// The references the option set fills in when it parses.
struct OptionRefs {
  const bool& show_version;
  const std::string& log_level;
  const bool& enable_logging;
  const bool& unsafe_logging;
  const bool& vesper_dist_bias;
  const std::string& vesper_replay_redis;
  const std::string& metrics_addr;
  const bool& allow_core_dumps;
  const bool& no_sandbox;

  Options Values() const {
    Options o;
    o.show_version = show_version;
    o.log_level = log_level;
    o.enable_logging = enable_logging;
    o.unsafe_logging = unsafe_logging;
    o.transports.vesper_dist_bias = vesper_dist_bias;
    o.transports.vesper_replay_redis = vesper_replay_redis;
    o.metrics_addr = metrics_addr;
    o.allow_core_dumps = allow_core_dumps;
    o.no_sandbox = no_sandbox;
    return o;
  }
};

OptionRefs DefineOptions(flags::FlagSet& set) {
  return OptionRefs{
      set.Bool("version", false, "Print version and exit"),
      set.String("logLevel", "ERROR", "Log level (ERROR/WARN/INFO/DEBUG)"),
      set.Bool("enableLogging", false, "Log to TOR_PT_STATE_LOCATION/vesperproxy.log"),
      set.Bool("unsafeLogging", false, "Disable the address scrubber"),
      set.Bool("vesper-distBias", false, "Enable vesper using Motley style table generation"),
      set.String("vesper-replayRedis", "",
                 "Share vesper's replay filter with other bridge processes of the same identity "
                 "through the Redis server at this URL (redis://[:password@]host:port[/db], "
                 "rediss://..., unix:///path)"),
      set.String("metricsAddr", "", "Serve bridge metrics over HTTP on HOST:PORT (off when empty)"),
      set.Bool("allowCoreDumps", false,
               "Stay dumpable and keep the core limit, for debugging (a core holds the keys)"),
      set.Bool("noSandbox", false, "Run without the system-call and file-system sandbox"),
  };
}

void WriteFd(int fd, const std::string& s) {
  (void)WriteFull(fd, s);
}

// What a sanitizer build stops in order before it exits (see exitNow).
Context* running_ctx = nullptr;
asio::io_context* running_main = nullptr;

// Nothing written goes through stdio buffers (status lines and log lines are
// whole write(2) calls), so ending the process needs no flush beyond stdio's
// own, and no destructor runs: open connections end with the process.
//
// A sanitizer build ends through exit instead, after stopping the workers
// and the main context, so that the leak checker runs at exit; what stays
// allocated on purpose is reachable from the pointers above.
[[noreturn]] void ExitNow(int status) {
  // Lines still queued for Tor go out if Tor reads them soon; one that has
  // stopped reading does not hold up the exit.
  if (running_ctx != nullptr && running_ctx->status != nullptr) {
    running_ctx->status->Flush(std::chrono::milliseconds(200));
  }
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  if (running_ctx != nullptr && running_ctx->pool != nullptr) running_ctx->pool->Stop();
  if (running_main != nullptr) running_main->stop();
  std::exit(status);
#else
  std::_Exit(status);
#endif
}

[[noreturn]] void Terminate() {
  log::Noticef("%s - terminated", exec_name);
  ExitNow(0);
}

// One worker per hardware thread, or as many as the descriptor limit allows:
// a many-core host under a low limit still serves, with fewer workers. The
// reactors may take a quarter of the limit, so that workers that all start
// do not leave too few descriptors for any connection. Fails with the reason
// when not even one can start.
Result<net::IoPool*> NewPool() {
  std::string why;
  const size_t wanted = net::IoPool::DefaultSize();
  size_t workers = wanted;
  if (const auto limit = runtime::DescriptorLimit()) {
    const auto room = std::max<uint64_t>(1, *limit / 4 / net::IoPool::kDescriptorsPerWorker);
    if (room < workers) {
      workers = static_cast<size_t>(room);
      why = Sprintf("the descriptor limit of %d leaves room for %d", *limit, workers);
    }
  }
  for (; workers > 0; workers /= 2) {
    try {
      auto* pool = new net::IoPool(workers);
      if (workers < wanted) {
        log::Warnf("%s - started %d of %d I/O workers: %s", exec_name, workers, wanted, why);
      }
      return pool;
    } catch (const std::exception& x) {
      why = x.what();
    }
  }
  return Fail(Error(why));
}

asio::awaitable<void> Lifecycle(TermMonitor& mon, Listeners listeners) {
  int sig = co_await mon.Wait(Until::kSignal);
  if (sig == SIGTERM) Terminate();
  // SIGINT: stop accepting, let the connections in progress finish.
  for (const auto& l : listeners) l->Close();
  co_await mon.Wait(Until::kSignalOrNoHandlers);
  Terminate();
}

// The metrics are optional: a bad address or a listener that cannot open is
// reported to the operator, and the bridge serves on without them.
void StartMetrics(const Context& ctx, bool bridge) {
  pt::StatusWriter& out = *ctx.status;
  auto report = [&](pt::LogSeverity severity, const std::string& message) {
    if (severity == pt::LogSeverity::kError) {
      log::Errorf("%s", message);
    } else {
      log::Warnf("%s", message);
    }
    out.WriteLog(severity, message);
  };
  const std::string& text = ctx.options.metrics_addr;
  if (!bridge) {
    report(pt::LogSeverity::kWarning,
           Sprintf("%s - -metricsAddr is for bridges; ignored by a client", exec_name));
    return;
  }
  auto ep = net::ParseEndpoint(text);
  if (!ep) {
    report(pt::LogSeverity::kError,
           Sprintf("%s - no metrics: -metricsAddr %q is not IP:PORT", exec_name, text));
    return;
  }
  if (!ep->address().is_loopback()) {
    report(pt::LogSeverity::kWarning,
           Sprintf("%s - metrics served on %s, which is not a loopback address: anyone who can "
                   "reach it sees the bridge's figures",
                   exec_name, log::ElideAddr(text)));
  }
  auto server = StartMetricsServer(*ep, *ctx.stats);
  if (!server) {
    report(pt::LogSeverity::kError, Sprintf("%s - no metrics: %s", exec_name, server.error()));
    return;
  }
  log::Noticef("%s - metrics on http://%s/metrics", exec_name, log::ElideAddr((*server)->Addr()));
  server->release();  // serves until the process ends
}

// Some of the variables Tor sets for its transports, without the mode.
bool PartialTorEnvironment(const pt::Env& env) {
  for (const char* name :
       {"TOR_PT_MANAGED_TRANSPORT_VER", "TOR_PT_STATE_LOCATION", "TOR_PT_EXIT_ON_STDIN_CLOSE",
        "TOR_PT_SERVER_BINDADDR", "TOR_PT_ORPORT", "TOR_PT_EXTENDED_SERVER_PORT",
        "TOR_PT_AUTH_COOKIE_FILE", "TOR_PT_SERVER_TRANSPORT_OPTIONS", "TOR_PT_PROXY",
        "TOR_PT_OUTBOUND_BIND_ADDRESS_V4", "TOR_PT_OUTBOUND_BIND_ADDRESS_V6"}) {
    if (env.Get(name)) return true;
  }
  return false;
}

// No core file and no same-user debugger gets a key; files are written only
// in the state directory (which holds the log).
void Harden(const Context& ctx) {
  if (!ctx.options.allow_core_dumps) {
    if (auto r = runtime::ForbidCoreDumps(); !r) log::Warnf("%s - %s", exec_name, r.error());
  }
  if (ctx.options.no_sandbox) return;
  if (auto r = runtime::RestrictWrites({{ctx.state_dir}}); !r) {
    log::Warnf("%s - writes are not confined: %s", exec_name, r.error());
  }
}

// Start-up is over: from here on only the system calls the data path needs.
void EnterSandboxNow(const Context& ctx, const pt::Env& env) {
  auto st = runtime::EnterSandbox(ctx.main);
  if (!st) {
    log::Warnf("%s - running without a system-call filter: %s", exec_name, st.error());
  } else {
    log::Infof("%s - sandboxed (%s)", exec_name, runtime::Describe(*st));
  }
  // Only the tests set this: the sandbox must refuse both attempts.
  if (auto probe = env.Get("VESPERPROXY_SANDBOX_PROBE")) runtime::ProbeSandbox(*probe);
}

}  // namespace

std::string ExecNameOf(const char* argv0) {
  if (argv0 == nullptr) return "vesperproxy";
  std::string s(argv0);
  if (size_t slash = s.rfind('/'); slash != std::string::npos) s.erase(0, slash + 1);
  return s;
}

int Main(int argc, char** argv) {
  const bool stdin_open = runtime::GuardStandardDescriptors();
  // Tor may vanish while a status line is going out, and the watchers then
  // end the process in order.
  runtime::IgnoreBrokenPipes();

  // Neither the context nor what it points to is ever destroyed: the
  // process ends by _Exit while they are in use.
  const pt::Env env = pt::Env::Process();
  auto* ctx = new Context;
  ctx->status = new pt::StatusWriter(STDOUT_FILENO);
  pt::StatusWriter& out = *ctx->status;

  // 1. The monitor first, so that SIGINT and SIGTERM are ours from here on.
  auto* main_ctx = new asio::io_context(1);
  ctx->main = main_ctx->get_executor();
  running_ctx = ctx;
  running_main = main_ctx;
  ctx->term_mon = new TermMonitor(
      *main_ctx, pt::PtShouldExitOnStdinClose(env) ? ParentWatch::kStdin : ParentWatch::kParentPid,
      stdin_open ? StdinAtStart::kOpen : StdinAtStart::kClosed);
  ReopenLogOnHangup(*main_ctx);

  // 2. The program's name.
  exec_name = ExecNameOf(argc > 0 ? argv[0] : nullptr);

  // 3. Options.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto& cmd = flags::CommandLine();
  const OptionRefs refs = DefineOptions(cmd);
  auto parsed = cmd.Parse(args);
  if (parsed.outcome == flags::FlagSet::Outcome::kHelp) {
    WriteFd(STDERR_FILENO, cmd.Usage(exec_name));
    ExitNow(0);
  }
  if (parsed.outcome == flags::FlagSet::Outcome::kError) {
    out.WriteLog(pt::LogSeverity::kError,
                 Sprintf("%s - bad command line: %s", exec_name, parsed.diagnostic));
    WriteFd(STDERR_FILENO, parsed.diagnostic + "\n" + cmd.Usage(exec_name));
    ExitNow(2);
  }
  ctx->options = refs.Values();
  const Options& opts = ctx->options;

  // 4. The version line comes before anything that can fail.
  if (opts.show_version) {
    out.WriteText(GetVersion() + "\n");
    ExitNow(0);
  }

  // 5. Log level.
  if (auto r = log::SetLogLevel(opts.log_level); !r) {
    out.WriteLog(pt::LogSeverity::kError,
                 Sprintf("%s - failed to set log level: %s (use ERROR, WARN, INFO or DEBUG)",
                         exec_name, r.error()));
    log::Fatal(Sprintf("[ERROR]: %s - failed to set log level: %s", exec_name, r.error()));
  }

  // 6. Mode.
  auto is_client = pt::PtIsClient(env, out);
  // No LOG line: both variables set already gave Tor an ENV-ERROR, neither
  // means no Tor is listening. Run by hand, the second line says how to run it.
  if (!is_client) {
    const std::string fatal =
        Sprintf("[ERROR]: %s - must be run as a managed transport", exec_name);
    if (env.Get("TOR_PT_CLIENT_TRANSPORTS") || env.Get("TOR_PT_SERVER_TRANSPORTS")) {
      log::Fatal(fatal);
    }
    if (PartialTorEnvironment(env)) {
      // Half of what Tor sets: say what is missing as Tor would be told.
      (void)pt::PtEnvError(out,
                           "no TOR_PT_CLIENT_TRANSPORTS or TOR_PT_SERVER_TRANSPORTS "
                           "environment variable");
      log::Fatal(fatal, Sprintf("[NOTICE]: %s - Tor sets TOR_PT_CLIENT_TRANSPORTS (client) or "
                                "TOR_PT_SERVER_TRANSPORTS (bridge) along with the other "
                                "TOR_PT_ variables: run it from torrc (see vesperproxy(1)), "
                                "or use vesper-tunnel(1)",
                                exec_name));
    }
    log::Fatal(fatal, Sprintf("[NOTICE]: %s - Tor starts this program: name it in torrc with "
                              "ClientTransportPlugin or ServerTransportPlugin (see "
                              "vesperproxy(1)); to carry other traffic without Tor, use "
                              "vesper-tunnel(1)",
                              exec_name));
  }

  // 7. State directory.
  auto dir = pt::MakeStateDir(env, out);
  if (!dir) {
    // A missing variable has had its ENV-ERROR line; a directory that cannot
    // be made would reach Tor only at info level without this.
    if (!dir.error().Message().starts_with("ENV-ERROR ")) {
      out.WriteLog(pt::LogSeverity::kError,
                   Sprintf("%s - no state directory: %s", exec_name, dir.error()));
    }
    log::Fatal(Sprintf("[ERROR]: %s - No state directory: %s", exec_name, dir.error()));
  }
  ctx->state_dir = *dir;

  // 8. Log file.
  const std::string log_path = JoinPath(ctx->state_dir, "vesperproxy.log");
  if (auto r = log::Init(opts.enable_logging ? log::Output::kFile : log::Output::kNone, log_path,
                         opts.unsafe_logging ? log::Scrub::kNothing : log::Scrub::kAddresses);
      !r) {
    out.WriteLog(pt::LogSeverity::kError, Sprintf("%s - failed to initialize logging: open %s: %s",
                                                  exec_name, log_path, r.error()));
    log::Fatal(Sprintf("[ERROR]: %s - failed to initialize logging", exec_name));
  }

  // Before any key is read, and before the workers start, so that they
  // inherit the Landlock rules.
  Harden(*ctx);

  // 9. Transports. What they report goes to the log and to Tor, whose
  // log is the only one an operator without -enableLogging has.
  transports::TransportOptions transport_opts = opts.transports;
  transport_opts.report = [status = ctx->status](transports::base::ReportLevel level,
                                                 const std::string& message) {
    pt::StatusWriter& out = *status;
    switch (level) {
      case transports::base::ReportLevel::kInfo:
        log::Infof("%s", message);
        out.WriteLog(pt::LogSeverity::kInfo, message);
        break;
      case transports::base::ReportLevel::kNotice:
        log::Noticef("%s", message);
        out.WriteLog(pt::LogSeverity::kNotice, message);
        break;
      case transports::base::ReportLevel::kWarning:
        log::Warnf("%s", message);
        out.WriteLog(pt::LogSeverity::kWarning, message);
        break;
    }
  };
  if (auto r = transports::Init(transport_opts); !r) {
    out.WriteLog(pt::LogSeverity::kError,
                 Sprintf("%s - failed to initialize transports: %s", exec_name, r.error()));
    log::Errorf("%s - failed to initialize transports: %s", exec_name, r.error());
    ExitNow(255);
  }

  // The workers exist before the first listener opens, so that every
  // accepted connection has one to go to.
  runtime::RaiseDescriptorLimit(exec_name);
  auto pool = NewPool();
  if (!pool) {
    log::Errorf("%s - failed to start the I/O workers: %s", exec_name, pool.error());
    ExitNow(255);
  }
  ctx->pool = *pool;
  ctx->stats = new StatsRegistry;
  // Only the tests shorten the STATUS interval; a bad value keeps the default.
  if (auto v = env.Get("VESPERPROXY_STATUS_INTERVAL")) {
    char* end = nullptr;
    long seconds = std::strtol(v->c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && seconds > 0 && seconds <= 86400) {
      ctx->status_interval = std::chrono::seconds(seconds);
    }
  }

  // 10, 11. Set-up of the mode.
  log::Noticef("%s - launched", GetVersion());
  std::pair<bool, Listeners> setup;
  if (*is_client) {
    log::Infof("%s - initializing client transport listeners", exec_name);
    auto cfg = pt::GetClientConfig(env, out);
    if (!cfg) log::Fatal(cfg.error().Message());
    setup = ClientSetup(*ctx, *cfg);
  } else {
    log::Infof("%s - initializing server transport listeners", exec_name);
    auto cfg = pt::GetServerConfig(env, out);
    if (!cfg) log::Fatal(cfg.error().Message());
    setup = ServerSetup(*ctx, std::make_shared<const pt::ServerConfig>(std::move(*cfg)));
  }

  // 12. Nothing to serve.
  if (!setup.first) ExitNow(255);
  if (!opts.metrics_addr.empty()) StartMetrics(*ctx, !*is_client);

  // Every line Tor needs to start the transport has gone out; from here on
  // a Tor that stops reading must not stop the connections.
  out.StartQueue();
  if (!opts.no_sandbox) EnterSandboxNow(*ctx, env);

  // 13, 14. The wait phases; every way out logs "terminated".
  log::Infof("%s - accepting connections", exec_name);
  asio::co_spawn(*main_ctx, Lifecycle(*ctx->term_mon, std::move(setup.second)),
                 LogEscaped(exec_name + " - lifecycle failed"));
  main_ctx->run();
  // Only reached if the io_context runs out of work, which the lifecycle's
  // pending wait prevents; stop in order all the same.
  Terminate();
}

}  // namespace vp::vesperproxy
