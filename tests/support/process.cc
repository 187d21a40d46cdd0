#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vp::testing {

struct Process::Capture {
  mutable std::mutex mu;
  std::string data;
  bool closed = false;
  std::atomic<bool> stop{false};
  std::thread reader;

  void run(int fd) {
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (stop) break;
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu);
      data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    std::lock_guard lock(mu);
    closed = true;
  }

  std::string get() const {
    std::lock_guard lock(mu);
    return data;
  }
  bool isClosed() const {
    std::lock_guard lock(mu);
    return closed;
  }
};

namespace {

struct Pipe {
  int r = -1, w = -1;
  void open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    r = fds[0];
    w = fds[1];
  }
  void closeBoth() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    r = w = -1;
  }
};

int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Between fork and exec only async-signal-safe calls.
[[noreturn]] void execChild(const SpawnOptions& o, const char* path, char* const* argv,
                            char* const* envp, int in, int out, int err, int execErr,
                            bool dieWithParent) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD}) sigaction(s, &dfl, nullptr);
  if (dieWithParent) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (o.stdinMode == SpawnOptions::Stdin::Closed) {
    ::close(0);
  } else {
    ::dup2(in, 0);
  }
  ::dup2(out, 1);
  ::dup2(err, 2);
  if (o.nofile_limit) {
    rlimit lim{o.nofile_limit->first, o.nofile_limit->second};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
      int e = errno;
      (void)!::write(execErr, &e, sizeof e);
      ::_exit(127);
    }
  }
  if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) {
    int e = errno;
    (void)!::write(execErr, &e, sizeof e);
    ::_exit(127);
  }
  ::execve(path, argv, envp);
  int e = errno;
  (void)!::write(execErr, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

Process::Process(const SpawnOptions& o) {
  std::vector<std::string> argvS;
  argvS.push_back(o.argv0.empty() ? o.path : o.argv0);
  argvS.insert(argvS.end(), o.args.begin(), o.args.end());
  std::map<std::string, std::string> envM;
  if (o.inheritEnv) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      size_t eq = kv.find('=');
      if (eq != std::string::npos) envM[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (const auto& [k, v] : o.env) envM[k] = v;
  std::vector<std::string> envS;
  for (const auto& [k, v] : envM) envS.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& s : argvS) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : envS) envp.push_back(s.data());
  envp.push_back(nullptr);

  Pipe in, out, err, execErr, pidPipe, statusPipe;
  if (o.stdinMode == SpawnOptions::Stdin::Pipe) {
    in.open();
  } else if (o.stdinMode == SpawnOptions::Stdin::DevNull) {
    in.r = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  out.open();
  err.open();
  execErr.open();
  if (o.viaIntermediateParent) {
    pidPipe.open();
    statusPipe.open();
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error("cannot be a subreaper");
  }

  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    if (!o.viaIntermediateParent) {
      execChild(o, o.path.c_str(), argv.data(), envp.data(), in.r, out.w, err.w, execErr.w, true);
    }
    // Should the test die, this parent goes with it, and the program sees
    // its parent change.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      execChild(o, o.path.c_str(), argv.data(), envp.data(), in.r, out.w, err.w, execErr.w, false);
    }
    (void)!::write(pidPipe.w, &grandchild, sizeof grandchild);
    // Hold nothing of the program's: its pipes must end with it.
    for (int fd : {in.r, in.w, out.r, out.w, err.r, err.w, execErr.r, execErr.w, pidPipe.r,
                   pidPipe.w, statusPipe.r}) {
      if (fd >= 0) ::close(fd);
    }
    // Report how the program ended, if it ends while this parent lives;
    // once this parent is killed, the program is the test's to reap.
    int st = 0;
    while (grandchild > 0 && ::waitpid(grandchild, &st, 0) < 0 && errno == EINTR) {
    }
    (void)!::write(statusPipe.w, &st, sizeof st);
    for (;;) ::pause();
  }

  if (o.viaIntermediateParent) {
    parentPid_ = child;
    ::close(pidPipe.w);
    ::close(statusPipe.w);
    statusFd_ = statusPipe.r;
    ::fcntl(statusFd_, F_SETFL, O_NONBLOCK);
    pid_t gc = -1;
    ssize_t n;
    do {
      n = ::read(pidPipe.r, &gc, sizeof gc);
    } while (n < 0 && errno == EINTR);
    ::close(pidPipe.r);
    if (n != sizeof gc || gc <= 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      ::close(statusFd_);
      throw std::runtime_error("intermediate parent could not start the program");
    }
    pid_ = gc;
  } else {
    pid_ = child;
  }

  if (in.r >= 0) ::close(in.r);
  ::close(out.w);
  ::close(err.w);
  ::close(execErr.w);
  int execErrno = 0;
  ssize_t n;
  do {
    n = ::read(execErr.r, &execErrno, sizeof execErrno);
  } while (n < 0 && errno == EINTR);
  ::close(execErr.r);
  if (n == sizeof execErrno) {
    KillParent();
    PollUntil([this] { return reap(false); }, 2s);
    for (int fd : {in.w, out.r, err.r}) {
      if (fd >= 0) ::close(fd);
    }
    throw std::runtime_error("cannot execute " + o.path + ": " + std::strerror(execErrno));
  }
  stdinFd_ = in.w;
  out_ = std::make_shared<Capture>();
  err_ = std::make_shared<Capture>();
  out_->reader = std::thread([c = out_, fd = out.r] { c->run(fd); });
  err_->reader = std::thread([c = err_, fd = err.r] { c->run(fd); });
}

Process::~Process() {
  Kill();
  for (auto* c : {out_.get(), err_.get()}) {
    if (c == nullptr) continue;
    c->stop = true;
    if (c->reader.joinable()) c->reader.join();
  }
  if (stdinFd_ >= 0) ::close(stdinFd_);
}

bool Process::readParentReport() {
  if (statusFd_ < 0) return false;
  int st = 0;
  ssize_t n = ::read(statusFd_, &st, sizeof st);
  if (n != sizeof st) return false;
  status_ = decodeStatus(st);
  return true;
}

bool Process::reap(bool block) {
  if (status_) return true;
  if (parentPid_ > 0) return readParentReport();
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = decodeStatus(st);
    return true;
  }
  return false;
}

bool Process::Signal(int sig) {
  if (ExitStatus()) return false;
  return ::kill(pid_, sig) == 0;
}

bool Process::WriteStdin(std::string_view data) {
  if (stdinFd_ < 0) return false;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(stdinFd_, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void Process::CloseStdin() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
}

void Process::KillParent() {
  if (parentPid_ <= 0) return;
  ::kill(parentPid_, SIGKILL);
  int st;
  while (::waitpid(parentPid_, &st, 0) < 0 && errno == EINTR) {
  }
  parentPid_ = -1;
  if (!status_) readParentReport();
  ::close(statusFd_);
  statusFd_ = -1;
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  if (PollUntil([this] { return reap(false); }, limit)) {
    // The reader threads may not have drained the pipes yet.
    WaitOutputClosed(1s);
  }
  return status_;
}

std::optional<int> Process::ExitStatus() {
  reap(false);
  return status_;
}

void Process::Kill() {
  if (pid_ <= 0) return;
  if (!ExitStatus()) ::kill(pid_, SIGKILL);
  // An orphan only becomes ours to reap once its parent is gone.
  KillParent();
  PollUntil([this] { return reap(false); }, 5s);
}

std::string Process::Stdout() const {
  return out_ ? out_->get() : "";
}
std::string Process::Stderr() const {
  return err_ ? err_->get() : "";
}

bool Process::WaitForStdout(std::string_view needle, std::chrono::milliseconds limit) const {
  return PollUntil([&] { return Stdout().find(needle) != std::string::npos; }, limit);
}

bool Process::WaitForStderr(std::string_view needle, std::chrono::milliseconds limit) const {
  return PollUntil([&] { return Stderr().find(needle) != std::string::npos; }, limit);
}

bool Process::WaitOutputClosed(std::chrono::milliseconds limit) const {
  return PollUntil([&] { return out_->isClosed() && err_->isClosed(); }, limit);
}

std::string Process::Describe() {
  std::ostringstream s;
  auto st = ExitStatus();
  if (st) WaitOutputClosed(1s);  // its last words, a sanitizer report say
  s << "pid " << pid_ << ", ";
  if (st) {
    s << "exit status " << *st;
  } else {
    s << "still running";
  }
  s << "\n--- stdout ---\n" << Stdout() << "--- stderr ---\n" << Stderr() << "--------------";
  return s.str();
}

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(5ms);
  }
}

ScratchDir::ScratchDir() {
  char tmpl[] = "/tmp/vp-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  ::chmod(path_.c_str(), 0755);
}

std::string ScratchDir::Write(std::string_view name, std::string_view content) const {
  std::string p = Join(name);
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Tests may leave directories without write or search permission.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    out.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace vp::testing
