#include "support/daemon.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/process.h"
#include "support/pt.h"

namespace vp::testing {

namespace {

// The inodes of the listening TCP sockets on `port` in one of the tables
// /proc/<pid>/net/tcp and tcp6 ("sl local rem st ... uid timeout inode").
std::set<std::string> ListeningInodes(const std::string& table, uint16_t port) {
  std::set<std::string> out;
  std::ifstream f(table);
  std::string line;
  std::getline(f, line);  // the header
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", unsigned(port));
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(in >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (state == "0A" && local.ends_with(want)) out.insert(inode);
  }
  return out;
}

bool HoldsOneOf(pid_t pid, const std::set<std::string>& inodes) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec || !target.starts_with("socket:[")) continue;
    if (inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

// Whether some socket on this machine is bound to TCP port `port` of
// 127.0.0.1 (a bind there fails).
bool PortTaken(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken =
      bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
  close(fd);
  return taken;
}

std::string LogOf(const std::string& path) {
  return ReadWholeFile(path).value_or("");
}

}  // namespace

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> kids;
  for (pid_t k; f >> k;) kids.push_back(k);
  return kids;
}

bool ListensOn(pid_t pid, uint16_t port) {
  const std::string net = "/proc/" + std::to_string(pid) + "/net/";
  std::set<std::string> inodes = ListeningInodes(net + "tcp", port);
  inodes.merge(ListeningInodes(net + "tcp6", port));
  if (inodes.empty()) return false;
  if (HoldsOneOf(pid, inodes)) return true;
  for (pid_t kid : ChildrenOf(pid)) {
    if (HoldsOneOf(kid, inodes)) return true;
  }
  return false;
}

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
                                      const std::string& log_path, std::string* why,
                                      const DaemonOptions& options) {
  std::string prog = FindProgram(argv.at(0));
  if (prog.empty()) {
    *why = argv[0] + " is not installed";
    return nullptr;
  }
  // Nothing allocates between fork and exec: another thread may hold the
  // heap's lock.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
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
    if (options.raise_fd_limit) {
      rlimit rl{};
      getrlimit(RLIMIT_NOFILE, &rl);
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (options.cpus > 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int c = options.first_cpu; c < options.first_cpu + options.cpus; ++c) CPU_SET(c, &set);
      sched_setaffinity(0, sizeof set, &set);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execv(prog.c_str(), args.data());
    _exit(127);
  }
  std::unique_ptr<Daemon> d(new Daemon(pid));
  bool exited = false;
  bool listening = PollUntil(
      [&] {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) exited = true;
        return exited || ListensOn(pid, port);
      },
      std::chrono::seconds(10));
  if (exited) {
    d->pid_ = -1;
    *why = argv[0] + " exited early: " + LogOf(log_path);
    return nullptr;
  }
  if (listening) return d;
  *why = argv[0] + " never listened on port " + std::to_string(port) + ": " + LogOf(log_path);
  return nullptr;
}

std::unique_ptr<Daemon> Daemon::StartOnFreePort(
    const std::function<std::vector<std::string>(uint16_t port)>& argv_for,
    const std::string& log_path, std::string* why, uint16_t* port, const DaemonOptions& options) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    *port = FreePort();
    auto d = Start(argv_for(*port), *port, log_path, why, options);
    if (d || !PortTaken(*port)) return d;
  }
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
