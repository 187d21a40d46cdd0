#include "vesperproxy/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/flags/flags.h"
#include "common/log/log.h"
#include "core/format.h"
#include "core/path.h"
#include "transports/registry.h"
#include "vesperproxy/log_rotation.h"
#include "vesperproxy/modes.h"
#include "vesperproxy/pt.h"
#include "vesperproxy/termmon.h"
#include "vesperproxy/version.h"

namespace vp::vesperproxy {

namespace log = common::log;
namespace flags = common::flags;

namespace {

const bool& showVersion = flags::Bool("version", false, "Print version and exit");
const std::string& logLevelOpt =
    flags::String("logLevel", "ERROR", "Log level (ERROR/WARN/INFO/DEBUG)");
const bool& enableLogging =
    flags::Bool("enableLogging", false, "Log to TOR_PT_STATE_LOCATION/vesperproxy.log");
const bool& unsafeLogging = flags::Bool("unsafeLogging", false, "Disable the address scrubber");

std::string execName;

void writeFd(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Nothing written goes through stdio buffers (status lines and log lines are
// whole write(2) calls), so ending the process needs no flush beyond stdio's
// own, and no destructor runs: open connections end with the process.
[[noreturn]] void exitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

[[noreturn]] void terminate() {
  log::Noticef("%s - terminated", execName);
  exitNow(0);
}

// A descriptor among 0, 1 and 2 that the process was started without would
// be handed to the first file or socket opened, and status lines or the stdin
// watcher would then hit that instead. Park /dev/null on each one missing;
// returns whether standard input was open.
bool guardStandardDescriptors() {
  bool stdinOpen = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == 0) stdinOpen = false;
    int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
  return stdinOpen;
}

asio::awaitable<void> lifecycle(Listeners listeners) {
  int sig = co_await termMon->wait(false);
  if (sig == SIGTERM) terminate();
  // SIGINT: stop accepting, let the connections in progress finish.
  for (const auto& l : listeners) l->Close();
  co_await termMon->wait(true);
  terminate();
}

}  // namespace

std::string getVersion() {
  return std::string("vesperproxy-") + kVersion;
}

std::string execNameOf(const char* argv0) {
  if (argv0 == nullptr) return "vesperproxy";
  std::string s(argv0);
  if (size_t slash = s.rfind('/'); slash != std::string::npos) s.erase(0, slash + 1);
  return s;
}

Result<bool> ptIsClient() {
  bool client = Getenv("TOR_PT_CLIENT_TRANSPORTS").has_value();
  bool server = Getenv("TOR_PT_SERVER_TRANSPORTS").has_value();
  if (client && server) return Fail(ptEnvError("TOR_PT_[CLIENT,SERVER]_TRANSPORTS both set"));
  if (client) return true;
  if (server) return false;
  return Fail("not launched as a managed transport");
}

int Main(int argc, char** argv) {
  const bool stdinOpen = guardStandardDescriptors();
  // A write to a pipe or socket whose reader is gone must fail with EPIPE,
  // not kill the process: Tor may vanish while a status line is going out,
  // and the watchers then end the process in order.
  std::signal(SIGPIPE, SIG_IGN);

  // 1. The monitor first, so that SIGINT and SIGTERM are ours from here on.
  // Neither it nor the io_context is ever destroyed: the process ends by
  // _Exit while they are in use.
  auto* mainCtx = new asio::io_context(1);
  termMon = new termMonitor(*mainCtx, stdinOpen);
  ReopenLogOnHangup(*mainCtx);

  // 2. The program's name.
  execName = execNameOf(argc > 0 ? argv[0] : nullptr);

  // 3. Options.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto& cmd = flags::CommandLine();
  auto parsed = cmd.Parse(args);
  if (parsed.outcome == flags::FlagSet::Outcome::Help) {
    writeFd(STDERR_FILENO, cmd.Usage(execName));
    exitNow(0);
  }
  if (parsed.outcome == flags::FlagSet::Outcome::Error) {
    writeFd(STDERR_FILENO, parsed.diagnostic + "\n" + cmd.Usage(execName));
    exitNow(2);
  }

  // 4. The version line comes before anything that can fail.
  if (showVersion) {
    writeFd(STDOUT_FILENO, getVersion() + "\n");
    exitNow(0);
  }

  // 5. Log level.
  if (auto r = log::SetLogLevel(logLevelOpt); !r) {
    log::Fatal(Sprintf("[ERROR]: %s - failed to set log level: %s", execName, r.error()));
  }

  // 6. Mode.
  auto isClient = ptIsClient();
  if (!isClient) log::Fatal(Sprintf("[ERROR]: %s - must be run as a managed transport", execName));

  // 7. State directory.
  auto dir = MakeStateDir();
  if (!dir) log::Fatal(Sprintf("[ERROR]: %s - No state directory: %s", execName, dir.error()));
  stateDir = *dir;

  // 8. Log file.
  if (!log::Init(enableLogging, JoinPath(stateDir, "vesperproxy.log"), unsafeLogging)) {
    log::Fatal(Sprintf("[ERROR]: %s - failed to initialize logging", execName));
  }

  // 9. Transports.
  if (auto r = transports::Init(); !r) {
    log::Errorf("%s - failed to initialize transports: %s", execName, r.error());
    exitNow(255);
  }

  // 10, 11. Set-up of the mode.
  log::Noticef("%s - launched", getVersion());
  std::pair<bool, Listeners> setup;
  if (*isClient) {
    log::Infof("%s - initializing client transport listeners", execName);
    setup = clientSetup(mainCtx->get_executor());
  } else {
    log::Infof("%s - initializing server transport listeners", execName);
    setup = serverSetup(mainCtx->get_executor());
  }

  // 12. Nothing to serve.
  if (!setup.first) exitNow(255);

  // 13, 14. The wait phases; every way out logs "terminated".
  log::Infof("%s - accepting connections", execName);
  asio::co_spawn(*mainCtx, lifecycle(std::move(setup.second)), asio::detached);
  mainCtx->run();
  // Only reached if the io_context runs out of work, which the lifecycle's
  // pending wait prevents; stop in order all the same.
  terminate();
}

}  // namespace vp::vesperproxy
