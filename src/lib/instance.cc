#include "lib/instance.h"

#include <vesperproxy/vesperproxy.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <cctype>
#include <charconv>
#include <future>

#include "core/format.h"
#include "core/path.h"
#include "lib/client.h"
#include "lib/direct.h"
#include "lib/server.h"
#include "net/address.h"
#include "net/io_pool.h"
#include "pt/config.h"
#include "runtime/process_setup.h"
#include "runtime/serve.h"
#include "runtime/version.h"

namespace vp::lib {

namespace asio = boost::asio;
namespace log = common::log;

namespace {

constexpr std::string_view kKeys[] = {
    "client_transports",
    "server_transports",
    "state_location",
    "server_bindaddr",
    "orport",
    "extended_server_port",
    "auth_cookie_file",
    "server_transport_options",
    "proxy",
    "outbound_bind_address_v4",
    "outbound_bind_address_v6",
    "log_level",
    "enable_logging",
    "unsafe_logging",
    "managed_transport_ver",
    "vesper_dist_bias",
    "vesper_replay_redis",
    "metrics_addr",
    "program_name",
    "status_interval",
    "client_bindaddr",
    "client_target",
    "client_args",
    "server_forward",
    "log_file",
};

bool IsFlag(std::string_view key) {
  return key == "enable_logging" || key == "unsafe_logging" || key == "vesper_dist_bias";
}

std::optional<int> Seconds(std::string_view v) {
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n <= 0 || n > 86400) return std::nullopt;
  return n;
}

std::string Value(const Config& cfg, std::string_view key, std::string fallback = "") {
  auto it = cfg.values.find(key);
  return it == cfg.values.end() ? fallback : it->second;
}

bool Flag(const Config& cfg, std::string_view key) {
  return Value(cfg, key, "0") == "1";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Tor's readers take the configuration as the environment it would set:
// the same checks, the same status lines. A client sees none of the
// bridge's keys and a bridge none of the client's, so that a configuration
// holding both starts either.
pt::Env EnvOf(const Config& cfg, Mode mode) {
  return pt::Env([&cfg, mode](const std::string& name) -> std::optional<std::string> {
    constexpr std::string_view prefix = "TOR_PT_";
    if (!name.starts_with(prefix)) return std::nullopt;
    const std::string key = Lower(std::string_view(name).substr(prefix.size()));
    if (mode == Mode::kClient && key == "server_transports") return std::nullopt;
    if (mode == Mode::kBridge && key == "client_transports") return std::nullopt;
    if (key == "managed_transport_ver") return Value(cfg, key, "1");
    // A bridge without Tor forwards to its target where Tor's would to the
    // ORPort.
    if (mode == Mode::kBridge && key == "orport" && !cfg.values.contains("orport")) {
      auto forward = cfg.values.find("server_forward");
      if (forward != cfg.values.end()) return forward->second;
    }
    auto it = cfg.values.find(key);
    if (it == cfg.values.end()) return std::nullopt;
    return it->second;
  });
}

// The first TOR_PT_ name in a reader's message, as a key's code; the
// message with every such name spelled as the key.
StartError ConfigError(const std::string& message, bool proxy_refused) {
  StartError e{VP_ERR_CONFIG, message};
  constexpr std::string_view prefix = "TOR_PT_";
  std::string& d = e.detail;
  for (size_t at = d.find(prefix); at != std::string::npos; at = d.find(prefix, at)) {
    size_t end = at + prefix.size();
    while (end < d.size() && (std::isupper(static_cast<unsigned char>(d[end])) ||
                              std::isdigit(static_cast<unsigned char>(d[end])) || d[end] == '_')) {
      ++end;
    }
    const std::string key =
        Lower(std::string_view(d).substr(at + prefix.size(), end - at - prefix.size()));
    if (auto i = KeyIndex(key); i && e.code == VP_ERR_CONFIG) e.code = VP_ERR_BAD_VALUE + int(*i);
    d.replace(at, end - at, key);
    at += key.size();
  }
  if (e.code == VP_ERR_CONFIG && proxy_refused) {
    e.code = VP_ERR_BAD_VALUE + int(*KeyIndex("proxy"));
  }
  return e;
}

// One worker per hardware thread, or as many as the descriptor limit allows:
// a many-core host under a low limit still serves, with fewer workers. The
// reactors may take a quarter of the limit, so that workers that all start
// do not leave too few descriptors for any connection.
Result<std::unique_ptr<net::IoPool>> NewPool(const std::string& program,
                                             std::function<void()> on_thread) {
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
      auto pool = std::make_unique<net::IoPool>(workers, on_thread);
      if (workers < wanted) {
        log::Warnf("%s - started %d of %d I/O workers: %s", program, workers, wanted, why);
      }
      return pool;
    } catch (const std::exception& x) {
      why = x.what();
    }
  }
  return Fail(Error(why));
}

// The metrics are optional: a bad address or a listener that cannot open is
// reported to the operator, and the bridge serves on without them.
std::unique_ptr<MetricsServer> StartMetrics(const Context& ctx, bool bridge) {
  pt::StatusWriter& out = *ctx.status;
  auto report = [&](pt::LogSeverity severity, const std::string& message) {
    if (severity == pt::LogSeverity::kError) {
      log::Errorf("%s", message);
    } else {
      log::Warnf("%s", message);
    }
    out.WriteLog(severity, message);
  };
  const std::string& text = ctx.metrics_addr;
  if (!bridge) {
    report(pt::LogSeverity::kWarning,
           Sprintf("%s - -metricsAddr is for bridges; ignored by a client", ctx.program));
    return nullptr;
  }
  auto ep = net::ParseEndpoint(text);
  if (!ep) {
    report(pt::LogSeverity::kError,
           Sprintf("%s - no metrics: -metricsAddr %q is not IP:PORT", ctx.program, text));
    return nullptr;
  }
  if (!ep->address().is_loopback()) {
    report(pt::LogSeverity::kWarning,
           Sprintf("%s - metrics served on %s, which is not a loopback address: anyone who can "
                   "reach it sees the bridge's figures",
                   ctx.program, log::ElideAddr(text)));
  }
  auto server = StartMetricsServer(*ep, *ctx.stats);
  if (!server) {
    report(pt::LogSeverity::kError, Sprintf("%s - no metrics: %s", ctx.program, server.error()));
    return nullptr;
  }
  log::Noticef("%s - metrics on http://%s/metrics", ctx.program, log::ElideAddr((*server)->Addr()));
  return std::move(*server);
}

// client_bindaddr is "<transport>-IP:PORT", as server_bindaddr; the one
// transport must be client_transports'.
DirectClient DirectClientOf(const Config& cfg, const pt::ClientConfig& c) {
  DirectClient d;
  const std::string bind = Value(cfg, "client_bindaddr");
  const size_t dash = bind.find('-');
  d.transport = c.method_names.size() == 1 ? c.method_names.front() : std::string();
  if (dash != std::string::npos && bind.substr(0, dash) == d.transport) {
    d.listen = bind.substr(dash + 1);
  }
  d.target = Value(cfg, "client_target");
  d.args = Value(cfg, "client_args");
  d.proxy = c.proxy;
  return d;
}

}  // namespace

std::span<const std::string_view> Keys() {
  return kKeys;
}

std::optional<size_t> KeyIndex(std::string_view key) {
  for (size_t i = 0; i < std::size(kKeys); ++i) {
    if (kKeys[i] == key) return i;
  }
  return std::nullopt;
}

std::optional<std::string> CheckValue(std::string_view key, std::string_view value) {
  if (key == "log_level") {
    log::Sink probe;
    if (auto r = probe.SetLevel(value); !r) return r.error().Message();
  } else if (IsFlag(key)) {
    if (value != "0" && value != "1") return Sprintf("%s must be 0 or 1, not %q", key, value);
  } else if (key == "status_interval") {
    if (!Seconds(value)) return Sprintf("status_interval %q is not a number of seconds", value);
  } else if (key == "program_name") {
    if (value.empty()) return std::string("program_name is empty");
  }
  return std::nullopt;
}

std::expected<std::unique_ptr<Instance>, StartError> Instance::Start(const Config& cfg, Mode mode) {
  std::unique_ptr<Instance> in(new Instance);
  std::optional<StartError> failed;
  {
    log::SinkScope scope(&in->sink_);
    failed = in->Run(cfg, mode);
  }
  if (failed) return std::unexpected(std::move(*failed));
  return in;
}

std::optional<StartError> Instance::Run(const Config& cfg, Mode mode) {
  const bool client = mode == Mode::kClient;
  const std::string program = Value(cfg, "program_name", "vesperproxy");
  if (!cfg.values.contains(client ? "client_transports" : "server_transports")) {
    return StartError{VP_ERR_NO_TRANSPORTS,
                      client ? "client_transports is not set" : "server_transports is not set"};
  }
  (void)sink_.SetLevel(Value(cfg, "log_level", "ERROR"));
  sink_.SetCallback(cfg.log);
  // A refused proxy is known by its status line: its message does not name
  // the key.
  status_ = std::make_unique<pt::StatusWriter>([this, to = cfg.status](std::string_view lines) {
    if (lines.starts_with("PROXY-ERROR ")) proxy_refused_ = true;
    if (to) to(lines);
  });
  conn_events_ = cfg.conn_events;
  pt::StatusWriter& out = *status_;
  const pt::Env env = EnvOf(cfg, mode);
  // Without Tor, a transport that keeps no state needs no directory.
  const bool direct = cfg.values.contains(client ? "client_bindaddr" : "server_forward");

  auto dir = direct && !cfg.values.contains("state_location") ? Result<std::string>(std::string())
                                                              : pt::MakeStateDir(env, out);
  if (!dir) {
    if (!dir.error().Message().starts_with("ENV-ERROR ")) {
      out.WriteLog(pt::LogSeverity::kError,
                   Sprintf("%s - no state directory: %s", program, dir.error()));
    }
    return StartError{VP_ERR_STATE_DIR, ConfigError(dir.error().Message(), false).detail};
  }
  const bool log_file = cfg.values.contains("log_file");
  const std::string log_path =
      log_file ? Value(cfg, "log_file") : JoinPath(*dir, "vesperproxy.log");
  if (auto r = sink_.Init(
          log_file || Flag(cfg, "enable_logging") ? log::Output::kFile : log::Output::kNone,
          log_path, Flag(cfg, "unsafe_logging") ? log::Scrub::kNothing : log::Scrub::kAddresses);
      !r) {
    out.WriteLog(pt::LogSeverity::kError, Sprintf("%s - failed to initialize logging: open %s: %s",
                                                  program, log_path, r.error()));
    return StartError{VP_ERR_LOG_FILE, Sprintf("open %s: %s", log_path, r.error())};
  }

  // What the transports report goes to the log and to Tor, whose log is the
  // only one an operator without logging of ours has.
  transports::TransportOptions transport_opts;
  transport_opts.vesper_dist_bias = Flag(cfg, "vesper_dist_bias");
  transport_opts.vesper_replay_redis = Value(cfg, "vesper_replay_redis");
  transport_opts.report = [status = status_.get()](transports::base::ReportLevel level,
                                                   const std::string& message) {
    switch (level) {
      case transports::base::ReportLevel::kInfo:
        log::Infof("%s", message);
        status->WriteLog(pt::LogSeverity::kInfo, message);
        break;
      case transports::base::ReportLevel::kNotice:
        log::Noticef("%s", message);
        status->WriteLog(pt::LogSeverity::kNotice, message);
        break;
      case transports::base::ReportLevel::kWarning:
        log::Warnf("%s", message);
        status->WriteLog(pt::LogSeverity::kWarning, message);
        break;
    }
  };
  auto registry = transports::NewRegistry(transport_opts);
  if (!registry) {
    out.WriteLog(pt::LogSeverity::kError,
                 Sprintf("%s - failed to initialize transports: %s", program, registry.error()));
    log::Errorf("%s - failed to initialize transports: %s", program, registry.error());
    return StartError{VP_ERR_TRANSPORTS, registry.error().Message()};
  }
  registry_ = std::move(*registry);

  // The workers exist before the first listener opens, so that every
  // accepted connection has one to go to.
  auto pool = NewPool(program, [sink = &sink_] { log::InstallOnThread(sink); });
  if (!pool) {
    log::Errorf("%s - failed to start the I/O workers: %s", program, pool.error());
    return StartError{VP_ERR_WORKERS, pool.error().Message()};
  }
  pool_ = std::move(*pool);
  main_ = std::make_unique<asio::io_context>(1);
  guard_.emplace(asio::make_work_guard(*main_));

  ctx_.main = main_->get_executor();
  ctx_.handlers = this;
  ctx_.pool = pool_.get();
  ctx_.program = program;
  ctx_.metrics_addr = Value(cfg, "metrics_addr");
  ctx_.registry = registry_.get();
  ctx_.state_dir = *dir;
  ctx_.status = status_.get();
  ctx_.stats = &stats_;
  if (auto s = Seconds(Value(cfg, "status_interval", "60"))) {
    ctx_.status_interval = std::chrono::seconds(*s);
  }

  if (!direct) log::Noticef("%s - launched", runtime::GetVersion());
  if (client && direct) {
    auto c = pt::GetClientConfig(env, out);
    if (!c) return ConfigError(c.error().Message(), proxy_refused_);
    auto started = DirectClientSetup(ctx_, DirectClientOf(cfg, *c));
    if (!started) return std::move(started.error());
    setup_ = std::move(*started);
  } else if (direct) {
    auto s = pt::GetServerConfig(env, out);
    if (!s) return ConfigError(s.error().Message(), false);
    auto started = DirectBridgeSetup(ctx_, *s, Value(cfg, "server_forward"));
    if (!started) return std::move(started.error());
    setup_ = std::move(*started);
  } else if (client) {
    log::Infof("%s - initializing client transport listeners", program);
    auto c = pt::GetClientConfig(env, out);
    if (!c) {
      sink_.WriteFatal(c.error().Message());
      return ConfigError(c.error().Message(), proxy_refused_);
    }
    setup_ = ClientSetup(ctx_, *c);
  } else {
    log::Infof("%s - initializing server transport listeners", program);
    auto s = pt::GetServerConfig(env, out);
    if (!s) {
      sink_.WriteFatal(s.error().Message());
      return ConfigError(s.error().Message(), false);
    }
    setup_ = ServerSetup(ctx_, std::make_shared<const pt::ServerConfig>(std::move(*s)));
  }
  if (!setup_.launched) {
    return StartError{VP_ERR_NOTHING_LAUNCHED, "no transport could be launched"};
  }
  if (!ctx_.metrics_addr.empty()) metrics_ = StartMetrics(ctx_, !client);

  main_thread_ = std::thread([this] {
    log::InstallOnThread(&sink_);
    main_->run();
  });
  return std::nullopt;
}

Instance::~Instance() {
  log::SinkScope scope(&sink_);
  Stop();
}

void Instance::CloseListeners() {
  if (!main_) return;
  auto close = [this] {
    for (const auto& l : setup_.listeners) l->Close();
  };
  if (!main_thread_.joinable()) {
    close();
    return;
  }
  std::promise<void> done;
  asio::post(*main_, [&] {
    close();
    done.set_value();
  });
  done.get_future().wait();
}

void Instance::Stop() {
  if (main_) {
    CloseListeners();
    guard_.reset();
    main_->stop();
    if (main_thread_.joinable()) main_thread_.join();
  }
  metrics_.reset();
  if (pool_) pool_->Stop();
  if (main_) {
    // An accept holds a socket of the worker it was meant for until its
    // completion has run, aborted or not: run what is ready on the main
    // context, here, so that nothing there holds a worker's socket.
    main_->restart();
    main_->poll();
  }
  // The listeners go while the contexts their acceptors belong to are still
  // there, stopped: a close posted to a worker may not have run. The
  // workers' tasks go next, closing every connection
  // (a task waiting for the main context still finds it), then the main
  // context's own: the accepting tasks.
  for (const auto& l : setup_.listeners) l->CloseStopped();
  setup_.listeners.clear();
  pool_.reset();
  main_.reset();
  setup_ = Setup{};
  registry_.reset();
  status_.reset();
}

int Instance::Port(std::string_view transport) const {
  for (const auto& m : setup_.methods) {
    if (m.name == transport) return m.port;
  }
  return -1;
}

const char* Instance::ClientArgs(std::string_view transport) const {
  for (const auto& m : setup_.methods) {
    if (m.name == transport) return m.client_args.c_str();
  }
  return nullptr;
}

void Instance::OnHandlerStart() {
  connections_.fetch_add(1);
  if (conn_events_) conn_events_(+1);
}

void Instance::OnHandlerFinish() {
  connections_.fetch_sub(1);
  if (conn_events_) conn_events_(-1);
}

}  // namespace vp::lib
