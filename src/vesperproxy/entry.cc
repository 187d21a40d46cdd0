#include "vesperproxy/entry.h"

#include <vesperproxy/vesperproxy.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cctype>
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
#include "core/program_args.h"
#include "pt/pt.h"
#include "runtime/hardening.h"
#include "runtime/log_rotation.h"
#include "runtime/process_setup.h"
#include "runtime/sandbox.h"
#include "runtime/serve.h"
#include "runtime/termmon.h"
#include "runtime/version.h"

namespace vp::vesperproxy {

using runtime::GetVersion;
using runtime::LogEscaped;
using runtime::ParentWatch;
using runtime::ReopenLogOnHangup;
using runtime::StdinAtStart;
using runtime::TermMonitor;
using runtime::Until;

namespace asio = boost::asio;
namespace log = common::log;
namespace flags = common::flags;

namespace {

std::string exec_name;

// The command line, once parsed.
struct Options {
  bool show_version = false;
  std::string log_level = "ERROR";
  bool enable_logging = false;
  bool unsafe_logging = false;
  bool vesper_dist_bias = false;
  std::string vesper_replay_redis;
  std::string metrics_addr;       // empty: no metrics endpoint
  bool allow_core_dumps = false;  // debugging only: the process stays dumpable
  bool no_sandbox = false;        // no Landlock, no seccomp filter
};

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
    o.vesper_dist_bias = vesper_dist_bias;
    o.vesper_replay_redis = vesper_replay_redis;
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

// The client or bridge this process runs, once started, and where its
// status lines go.
vp_client* running_client = nullptr;
vp_bridge* running_bridge = nullptr;
pt::StatusWriter* running_status = nullptr;
asio::io_context* running_main = nullptr;

// Nothing written goes through stdio buffers (status lines and log lines are
// whole write(2) calls), so ending the process needs no flush beyond stdio's
// own, and no destructor runs: open connections end with the process.
//
// A sanitizer build ends through exit instead, after stopping the client or
// bridge and the main context, so that the leak checker runs at exit.
[[noreturn]] void ExitNow(int status) {
  // Lines still queued for Tor go out if Tor reads them soon; one that has
  // stopped reading does not hold up the exit.
  if (running_status != nullptr) running_status->Flush(std::chrono::milliseconds(200));
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  vp_client_stop(std::exchange(running_client, nullptr));
  vp_bridge_stop(std::exchange(running_bridge, nullptr));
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

void CloseListeners() {
  vp_client_close_listeners(running_client);
  vp_bridge_close_listeners(running_bridge);
}

asio::awaitable<void> Lifecycle(TermMonitor& mon) {
  int sig = co_await mon.Wait(Until::kSignal);
  if (sig == SIGTERM) Terminate();
  // SIGINT: stop accepting, let the connections in progress finish.
  CloseListeners();
  co_await mon.Wait(Until::kSignalOrNoHandlers);
  Terminate();
}

// Log rotation renames the file and sends SIGHUP: the library's log is
// opened again after the program's own.
void ReopenLibraryLog() {
  int r = running_client != nullptr   ? vp_client_reopen_log(running_client)
          : running_bridge != nullptr ? vp_bridge_reopen_log(running_bridge)
                                      : VP_OK;
  if (r != VP_OK) log::Errorf("failed to reopen the log file: %s", vp_strerror(r));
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
void Harden(const Options& opts, const std::string& state_dir) {
  if (!opts.allow_core_dumps) {
    if (auto r = runtime::ForbidCoreDumps(); !r) log::Warnf("%s - %s", exec_name, r.error());
  }
  if (opts.no_sandbox) return;
  if (auto r = runtime::RestrictWrites({{state_dir}}); !r) {
    log::Warnf("%s - writes are not confined: %s", exec_name, r.error());
  }
}

// Start-up is over: from here on only the system calls the data path needs.
void EnterSandboxNow(asio::io_context& main, const pt::Env& env) {
  auto st = runtime::EnterSandbox(main.get_executor());
  if (!st) {
    log::Warnf("%s - running without a system-call filter: %s", exec_name, st.error());
  } else {
    log::Infof("%s - sandboxed (%s)", exec_name, runtime::Describe(*st));
  }
  // Only the tests set this: the sandbox must refuse both attempts.
  if (auto probe = env.Get("VESPERPROXY_SANDBOX_PROBE")) runtime::ProbeSandbox(*probe);
}

// Tor's variables, as the library's keys: TOR_PT_ORPORT is "orport".
// TOR_PT_MANAGED_TRANSPORT_VER is passed even when unset (as ""), so that
// its absence gets Tor's ENV-ERROR line and not the library's default.
vp_config* ConfigOf(const pt::Env& env, const Options& opts) {
  vp_config* cfg = vp_config_new();
  if (cfg == nullptr) return nullptr;
  for (const char* key :
       {"client_transports", "server_transports", "state_location", "server_bindaddr", "orport",
        "extended_server_port", "auth_cookie_file", "server_transport_options", "proxy",
        "outbound_bind_address_v4", "outbound_bind_address_v6"}) {
    std::string name = "TOR_PT_";
    for (const char* c = key; *c != '\0'; ++c) {
      name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*c))));
    }
    if (auto v = env.Get(name)) (void)vp_config_set(cfg, key, v->c_str());
  }
  (void)vp_config_set(cfg, "managed_transport_ver",
                      env.Get("TOR_PT_MANAGED_TRANSPORT_VER").value_or("").c_str());
  (void)vp_config_set(cfg, "log_level", opts.log_level.c_str());
  (void)vp_config_set(cfg, "enable_logging", opts.enable_logging ? "1" : "0");
  (void)vp_config_set(cfg, "unsafe_logging", opts.unsafe_logging ? "1" : "0");
  (void)vp_config_set(cfg, "vesper_dist_bias", opts.vesper_dist_bias ? "1" : "0");
  (void)vp_config_set(cfg, "vesper_replay_redis", opts.vesper_replay_redis.c_str());
  (void)vp_config_set(cfg, "metrics_addr", opts.metrics_addr.c_str());
  (void)vp_config_set(cfg, "program_name", exec_name.c_str());
  // Only the tests shorten the STATUS interval; a bad value keeps the default.
  if (auto v = env.Get("VESPERPROXY_STATUS_INTERVAL")) {
    (void)vp_config_set(cfg, "status_interval", v->c_str());
  }
  return cfg;
}

void StatusLines(void* out, const char* lines) {
  static_cast<pt::StatusWriter*>(out)->WriteText(lines);
}

void ConnEvent(void* mon, int delta) {
  if (delta > 0) {
    static_cast<TermMonitor*>(mon)->OnHandlerStart();
  } else {
    static_cast<TermMonitor*>(mon)->OnHandlerFinish();
  }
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

  // Nothing made here is ever destroyed: the process ends by _Exit while it
  // is in use.
  const pt::Env env = pt::Env::Process();
  auto* status = new pt::StatusWriter(STDOUT_FILENO);
  pt::StatusWriter& out = *status;
  running_status = status;

  // 1. The monitor first, so that SIGINT and SIGTERM are ours from here on.
  auto* main_ctx = new asio::io_context(1);
  running_main = main_ctx;
  auto* mon = new TermMonitor(
      *main_ctx, pt::PtShouldExitOnStdinClose(env) ? ParentWatch::kStdin : ParentWatch::kParentPid,
      stdin_open ? StdinAtStart::kOpen : StdinAtStart::kClosed);
  ReopenLogOnHangup(*main_ctx, ReopenLibraryLog);

  // 2. The program's name.
  std::vector<std::string> args = ProgramArgs(argc, argv);
  exec_name = ExecNameOf(args.empty() ? nullptr : args.front().c_str());

  // 3. Options.
  if (!args.empty()) args.erase(args.begin());
  auto* cmd = new flags::FlagSet;
  const OptionRefs refs = DefineOptions(*cmd);
  auto parsed = cmd->Parse(args);
  if (parsed.outcome == flags::FlagSet::Outcome::kHelp) {
    WriteFd(STDERR_FILENO, cmd->Usage(exec_name));
    ExitNow(0);
  }
  if (parsed.outcome == flags::FlagSet::Outcome::kError) {
    out.WriteLog(pt::LogSeverity::kError,
                 Sprintf("%s - bad command line: %s", exec_name, parsed.diagnostic));
    WriteFd(STDERR_FILENO, parsed.diagnostic + "\n" + cmd->Usage(exec_name));
    ExitNow(2);
  }
  const Options opts = refs.Values();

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

  // 8. Log file: the program's own lines (limits, sandbox, termination) go
  // to the same file as the library's.
  const std::string log_path = JoinPath(*dir, "vesperproxy.log");
  if (auto r = log::Init(opts.enable_logging ? log::Output::kFile : log::Output::kNone, log_path,
                         opts.unsafe_logging ? log::Scrub::kNothing : log::Scrub::kAddresses);
      !r) {
    out.WriteLog(pt::LogSeverity::kError, Sprintf("%s - failed to initialize logging: open %s: %s",
                                                  exec_name, log_path, r.error()));
    log::Fatal(Sprintf("[ERROR]: %s - failed to initialize logging", exec_name));
  }

  // Before any key is read, and before the library's threads start, so that
  // they inherit the Landlock rules.
  Harden(opts, *dir);
  runtime::RaiseDescriptorLimit(exec_name);

  // 9-12. The library: transports, workers, the set-up of the mode.
  vp_config* cfg = ConfigOf(env, opts);
  if (cfg == nullptr) ExitNow(255);
  vp_config_set_status(cfg, StatusLines, status);
  vp_config_set_conn_events(cfg, ConnEvent, mon);
  const int started =
      *is_client ? vp_client_start(cfg, &running_client) : vp_bridge_start(cfg, &running_bridge);
  if (started != VP_OK) {
    switch (started) {
      case VP_ERR_STATE_DIR:
        log::Fatal(
            Sprintf("[ERROR]: %s - No state directory: %s", exec_name, vp_config_error(cfg)));
      case VP_ERR_LOG_FILE:
        log::Fatal(Sprintf("[ERROR]: %s - failed to initialize logging", exec_name));
      case VP_ERR_TRANSPORTS:
      case VP_ERR_WORKERS:
      case VP_ERR_NOTHING_LAUNCHED:
      case VP_ERR_NO_MEMORY:
        ExitNow(255);
      default:
        // Tor's readers refused the configuration: their fatal line is in
        // the log already.
        ExitNow(1);
    }
  }
  vp_config_free(cfg);

  // Every line Tor needs to start the transport has gone out; from here on
  // a Tor that stops reading must not stop the connections.
  out.StartQueue();
  if (!opts.no_sandbox) EnterSandboxNow(*main_ctx, env);

  // 13, 14. The wait phases; every way out logs "terminated".
  log::Infof("%s - accepting connections", exec_name);
  asio::co_spawn(*main_ctx, Lifecycle(*mon), LogEscaped(exec_name + " - lifecycle failed"));
  main_ctx->run();
  // Only reached if the io_context runs out of work, which the lifecycle's
  // pending wait prevents; stop in order all the same.
  Terminate();
}

}  // namespace vp::vesperproxy
