#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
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
  std::atomic<bool> paused{false};
  std::thread reader;

  void Run(int fd) {
    char buf[4096];
    for (;;) {
      if (paused) {
        if (stop) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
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

  std::string Get() const {
    std::lock_guard lock(mu);
    return data;
  }
  bool IsClosed() const {
    std::lock_guard lock(mu);
    return closed;
  }
};

namespace {

struct Pipe {
  int r = -1, w = -1;
  void Open() {
    int fds[2];
    // Close-on-exec keeps these descriptors out of the program, which gets only the copies dup2
    // makes on 0, 1 and 2.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    r = fds[0];
    w = fds[1];
  }
  void CloseBoth() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    r = w = -1;
  }
};

// Folds a wait status into one number: exit(3) gives 3, death by SIGKILL (9) gives 137.
int DecodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Between fork and exec only async-signal-safe calls.
[[noreturn]] void ExecChild(const SpawnOptions& o, const char* path, char* const* argv,
                            char* const* envp, int in, int out, int err, int exec_err,
                            bool die_with_parent) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD}) sigaction(s, &dfl, nullptr);
  if (die_with_parent) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (o.stdin_mode == SpawnOptions::Stdin::kClosed) {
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
      (void)!::write(exec_err, &e, sizeof e);
      ::_exit(127);
    }
  }
  if (o.cpus > 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = o.first_cpu; c < o.first_cpu + o.cpus; ++c) CPU_SET(c, &set);
    ::sched_setaffinity(0, sizeof set, &set);
  }
  if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) {
    int e = errno;
    (void)!::write(exec_err, &e, sizeof e);
    ::_exit(127);
  }
  ::execve(path, argv, envp);
  int e = errno;
  (void)!::write(exec_err, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

Process::Process(const SpawnOptions& options) {
  SpawnOptions o = options;
  std::string emulator = o.emulator;
#ifdef VP_TEST_EMULATOR
  if (emulator.empty()) {
    // The built programs, also through a link (a test may rename them).
    std::error_code ec;
    const auto real = std::filesystem::weakly_canonical(o.path, ec);
    for (const char* built : {VESPERPROXY_BIN, VESPER_TUNNEL_BIN}) {
      if (!ec && real == std::filesystem::weakly_canonical(built, ec)) emulator = VP_TEST_EMULATOR;
    }
  }
#endif
  if (!emulator.empty()) {
    // qemu-user runs the program in its own process (the pid is the
    // program's) and passes signals on to it.
    std::vector<std::string> args = {"-0", o.argv0.empty() ? o.path : o.argv0, o.path};
    args.insert(args.end(), o.args.begin(), o.args.end());
    o.args = std::move(args);
    o.argv0.clear();
    o.path = emulator;
  }
  std::vector<std::string> argv_s;
  argv_s.push_back(o.argv0.empty() ? o.path : o.argv0);
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  std::map<std::string, std::string> env_m;
  if (o.inherit_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      size_t eq = kv.find('=');
      if (eq != std::string::npos) env_m[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (const auto& [k, v] : o.env) env_m[k] = v;
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env_m) env_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  Pipe in, out, err, exec_err, pid_pipe, status_pipe;
  if (o.stdin_mode == SpawnOptions::Stdin::kPipe) {
    in.Open();
  } else if (o.stdin_mode == SpawnOptions::Stdin::kDevNull) {
    in.r = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  out.Open();
  err.Open();
  exec_err.Open();
  if (o.via_intermediate_parent) {
    pid_pipe.Open();
    status_pipe.Open();
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error("cannot be a subreaper");
  }

  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    if (!o.via_intermediate_parent) {
      ExecChild(o, o.path.c_str(), argv.data(), envp.data(), in.r, out.w, err.w, exec_err.w, true);
    }
    // Should the test die, this parent goes with it, and the program sees
    // its parent change.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ExecChild(o, o.path.c_str(), argv.data(), envp.data(), in.r, out.w, err.w, exec_err.w, false);
    }
    (void)!::write(pid_pipe.w, &grandchild, sizeof grandchild);
    // Hold nothing of the program's: its pipes must end with it.
    for (int fd : {in.r, in.w, out.r, out.w, err.r, err.w, exec_err.r, exec_err.w, pid_pipe.r,
                   pid_pipe.w, status_pipe.r}) {
      if (fd >= 0) ::close(fd);
    }
    // Report how the program ended, if it ends while this parent lives;
    // once this parent is killed, the program is the test's to reap.
    int st = 0;
    while (grandchild > 0 && ::waitpid(grandchild, &st, 0) < 0 && errno == EINTR) {
    }
    (void)!::write(status_pipe.w, &st, sizeof st);
    for (;;) ::pause();
  }

  if (o.via_intermediate_parent) {
    parent_pid_ = child;
    ::close(pid_pipe.w);
    ::close(status_pipe.w);
    status_fd_ = status_pipe.r;
    ::fcntl(status_fd_, F_SETFL, O_NONBLOCK);
    pid_t gc = -1;
    ssize_t n;
    do {
      n = ::read(pid_pipe.r, &gc, sizeof gc);
    } while (n < 0 && errno == EINTR);
    ::close(pid_pipe.r);
    if (n != sizeof gc || gc <= 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      ::close(status_fd_);
      throw std::runtime_error("intermediate parent could not start the program");
    }
    pid_ = gc;
  } else {
    pid_ = child;
  }

  if (in.r >= 0) ::close(in.r);
  ::close(out.w);
  ::close(err.w);
  ::close(exec_err.w);
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(exec_err.r, &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ::close(exec_err.r);
  if (n == sizeof exec_errno) {
    KillParent();
    PollUntil([this] { return Reap(false); }, 2s);
    for (int fd : {in.w, out.r, err.r}) {
      if (fd >= 0) ::close(fd);
    }
    throw std::runtime_error("cannot execute " + o.path + ": " + std::strerror(exec_errno));
  }
  stdin_fd_ = in.w;
  out_ = std::make_shared<Capture>();
  err_ = std::make_shared<Capture>();
  out_->reader = std::thread([c = out_, fd = out.r] { c->Run(fd); });
  err_->reader = std::thread([c = err_, fd = err.r] { c->Run(fd); });
}

// The program is killed first, then stop releases a reader whose pipe another process still holds.
// Both threads must be joined, as destroying a joinable std::thread terminates the test.
Process::~Process() {
  Kill();
  for (auto* c : {out_.get(), err_.get()}) {
    if (c == nullptr) continue;
    c->stop = true;
    if (c->reader.joinable()) c->reader.join();
  }
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

bool Process::ReadParentReport() {
  if (status_fd_ < 0) return false;
  int st = 0;
  ssize_t n = ::read(status_fd_, &st, sizeof st);
  if (n != sizeof st) return false;
  status_ = DecodeStatus(st);
  return true;
}

// While the middle process lives, the program isn't this process's child and waitpid can't find
// it, so the report pipe is read. Once KillParent resets parent_pid_, the subreaper setting makes
// waitpid work.
bool Process::Reap(bool block) {
  if (status_) return true;
  if (parent_pid_ > 0) return ReadParentReport();
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = DecodeStatus(st);
    return true;
  }
  return false;
}

bool Process::Signal(int sig) {
  // Reaps first if possible, so that a pid known to be finished, which the system may have reused,
  // gets no signal.
  if (ExitStatus()) return false;
  return ::kill(pid_, sig) == 0;
}

bool Process::WriteStdin(std::string_view data) {
  if (stdin_fd_ < 0) return false;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(stdin_fd_, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void Process::CloseStdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

void Process::KillParent() {
  if (parent_pid_ <= 0) return;
  ::kill(parent_pid_, SIGKILL);
  int st;
  while (::waitpid(parent_pid_, &st, 0) < 0 && errno == EINTR) {
  }
  parent_pid_ = -1;
  // If the program ended first, the parent reaped it and waitpid can't find it here. Its status
  // still sits in the pipe, and this is the last read before the descriptor closes.
  if (!status_) ReadParentReport();
  ::close(status_fd_);
  status_fd_ = -1;
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  if (PollUntil([this] { return Reap(false); }, limit)) {
    // The reader threads may not have drained the pipes yet.
    WaitOutputClosed(1s);
  }
  return status_;
}

std::optional<int> Process::ExitStatus() {
  Reap(false);
  return status_;
}

void Process::Kill() {
  if (pid_ <= 0) return;
  if (!ExitStatus()) ::kill(pid_, SIGKILL);
  // An orphan only becomes ours to reap once its parent is gone.
  KillParent();
  PollUntil([this] { return Reap(false); }, 5s);
}

void Process::PauseStdout(bool paused) {
  out_->paused = paused;
}

std::string Process::Stdout() const {
  return out_ ? out_->Get() : "";
}
std::string Process::Stderr() const {
  return err_ ? err_->Get() : "";
}

bool Process::WaitForStdout(std::string_view needle, std::chrono::milliseconds limit) const {
  return PollUntil([&] { return Stdout().find(needle) != std::string::npos; }, limit);
}

bool Process::WaitForStderr(std::string_view needle, std::chrono::milliseconds limit) const {
  return PollUntil([&] { return Stderr().find(needle) != std::string::npos; }, limit);
}

bool Process::WaitOutputClosed(std::chrono::milliseconds limit) const {
  return PollUntil([&] { return out_->IsClosed() && err_->IsClosed(); }, limit);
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
    // Tries once more at the deadline, so a condition that came true during the last sleep or
    // check still counts.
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
    // The iterator enters a directory on the next increment, so widening the mode now lets it open
    // even a directory with mode 0000.
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  // An empty file sets failbit on ss, yet str() still gives an empty string, which stays distinct
  // from nullopt.
  ss << f.rdbuf();
  return ss.str();
}

// A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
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

Finished RunToEnd(const SpawnOptions& options, std::chrono::milliseconds limit) {
  Process p(options);
  Finished r;
  r.status = p.Wait(limit).value_or(-1);
  p.WaitOutputClosed(2s);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

}  // namespace vp::testing
