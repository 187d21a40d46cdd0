/*
 * Launches a program as a child process and hands back an object that owns it. Start() looks the
 * program up, forks, and polls until the child exits or accepts a TCP connection on loopback; a
 * child that fails either way is reported with the contents of its log. The destructor ends the
 * child and reaps it, so no zombie is left.
 */
#include "support/daemon.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/process.h"

namespace vp::testing {

namespace {

bool CanConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

std::string LogOf(const std::string& path) {
  return ReadWholeFile(path).value_or("");
}

}  // namespace

std::string FindProgram(const std::string& name) {
  // A path is taken as it is (sshd, for one, must be started by its full path).
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Appended last, so a match on the PATH wins over one here.
  path += ":/usr/sbin:/sbin";
  std::stringstream ss(path);
  for (std::string dir; std::getline(ss, dir, ':');) {
    std::string p = dir + "/" + name;
    if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

std::unique_ptr<Daemon> Daemon::Start(const std::vector<std::string>& argv, uint16_t port,
                                      const std::string& log_path, std::string* why) {
  std::string prog = FindProgram(argv.at(0));
  if (prog.empty()) {
    *why = argv[0] + " is not installed";
    return nullptr;
  }
  pid_t pid = fork();
  if (pid < 0) {
    *why = "fork failed";
    return nullptr;
  }
  if (pid == 0) {
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(prog.c_str(), args.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  // Owned from here on, so the return after a timeout also stops the child.
  std::unique_ptr<Daemon> d(new Daemon(pid));
  bool exited = false;
  bool listening = PollUntil(
      [&] {
        int status = 0;
        // Gives 0 while the child runs and its pid once it has ended, which also reaps it.
        if (waitpid(pid, &status, WNOHANG) == pid) exited = true;
        return exited || CanConnect(port);
      },
      std::chrono::seconds(10));
  // Tested before listening, because the predicate is true on an exit as well. The pid is already
  // reaped and may be reused, so -1 keeps the destructor from signalling it.
  if (exited) {
    d->pid_ = -1;
    *why = argv[0] + " exited early: " + LogOf(log_path);
    return nullptr;
  }
  if (listening) return d;
  *why = argv[0] + " never listened on port " + std::to_string(port) + ": " + LogOf(log_path);
  return nullptr;
}

Daemon::~Daemon() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (PollUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(5))) {
    return;
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace vp::testing
