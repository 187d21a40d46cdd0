// Third-party daemons (proxies, web servers) run for a test: started from
// the PATH or /usr/sbin, waited for until they listen, stopped by their pid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vp::testing {

// A child process, its output going to a log file; stopped by its pid with
// SIGTERM (then SIGKILL after a grace period) when destroyed.
class Daemon {
 public:
  // Starts argv and waits (at most 10 s) until 127.0.0.1:port accepts
  // connections. Null, with *why set, when the program is missing ("... is
  // not installed"), exits or never listens.
  static std::unique_ptr<Daemon> Start(const std::vector<std::string>& argv, uint16_t port,
                                       const std::string& log_path, std::string* why);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  pid_t Pid() const { return pid_; }

 private:
  explicit Daemon(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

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
