// Third-party daemons (proxies, web servers) run for a test: started from
// the PATH or /usr/sbin, waited for until they listen, stopped by their pid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vp::testing {

// How a daemon is started, beyond its command line (for the benchmarks).
struct DaemonOptions {
  // Its descriptor limit raised to the hard one (thousands of connections).
  bool raise_fd_limit = false;
  // Run on the CPUs [first_cpu, first_cpu + cpus) only; all when cpus is 0.
  int first_cpu = 0;
  int cpus = 0;
};

// A child process, its output going to a log file; stopped by its pid with
// SIGTERM (then SIGKILL after a grace period) when destroyed.
class Daemon {
 public:
  // Starts argv and waits (at most 10 s) until its own process (or one of
  // its children) listens on `port` of loopback: another program that
  // holds the port does not make it ready. Null, with *why set, when the
  // program is missing ("... is not installed"), exits or never listens.
  static std::unique_ptr<Daemon> Start(const std::vector<std::string>& argv, uint16_t port,
                                       const std::string& log_path, std::string* why,
                                       const DaemonOptions& options = {});
  // For a daemon that cannot listen on port 0 and say where it listens:
  // Start on a port chosen here, `argv_for(port)` giving its command line
  // (and writing whatever configuration names the port). When it does not
  // get ready because another process took the port between the choice and
  // its bind, it is tried again on another port (5 times at most). The port
  // it listens on is in *port.
  static std::unique_ptr<Daemon> StartOnFreePort(
      const std::function<std::vector<std::string>(uint16_t port)>& argv_for,
      const std::string& log_path, std::string* why, uint16_t* port,
      const DaemonOptions& options = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  pid_t Pid() const { return pid_; }

 private:
  explicit Daemon(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// Whether process `pid` or one of its children holds a socket listening on
// TCP port `port` (any local address), read from its network namespace's
// TCP tables and its descriptors.
bool ListensOn(pid_t pid, uint16_t port);

// The children of process `pid`.
std::vector<pid_t> ChildrenOf(pid_t pid);

// The path of an executable of that name on the PATH or in /usr/sbin (a
// name with a slash is that path), or empty.
std::string FindProgram(const std::string& name);

}  // namespace vp::testing

// Skips the test when the daemon is not installed; any other failure to
// start it is a test failure.
#define START_OR_SKIP(r)                                                               \
  do {                                                                                 \
    if (!(r).daemon) {                                                                 \
      if ((r).why.find("not installed") != std::string::npos) GTEST_SKIP() << (r).why; \
      FAIL() << (r).why;                                                               \
    }                                                                                  \
  } while (0)
