#include "runtime/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/log/log.h"
#include "core/format.h"

#ifdef __linux__
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#endif

namespace vp::runtime {

namespace asio = boost::asio;
namespace log = common::log;

std::string Describe(const SandboxStatus& status) {
  std::string s = status.seccomp ? "seccomp" : "no seccomp";
  if (status.landlock_abi > 0) s += Sprintf(", Landlock ABI %d", status.landlock_abi);
  return s;
}

#ifdef __linux__

namespace {

// ---- refusals, reported once each ----

constexpr int kMaxSyscall = 1024;
std::array<std::atomic<bool>, kMaxSyscall> refused{};
std::atomic<int> report_fd{-1};
// Set by RestrictWrites: once seccomp is in place, Landlock can no longer be asked.
std::atomic<int> landlock_in_force{0};

// The filter traps a refused call; the handler makes it return EPERM, as a
// plain SCMP_ACT_ERRNO would, and passes its number on the first time.
// Only async-signal-safe steps here: an atomic flag and one write(2).
void OnRefusedCall(int, siginfo_t* info, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  uc->uc_mcontext.gregs[REG_RAX] = -EPERM;
#elif defined(__aarch64__)
  uc->uc_mcontext.regs[0] = static_cast<uint64_t>(-EPERM);
#elif defined(__arm__)
  uc->uc_mcontext.arm_r0 = static_cast<unsigned long>(-EPERM);
#elif defined(__s390x__)
  uc->uc_mcontext.gregs[2] = -EPERM;
#else
#error "no SIGSYS return register for this architecture"
#endif
  const int nr = info->si_syscall;
  if (nr < 0 || nr >= kMaxSyscall || refused[static_cast<size_t>(nr)].exchange(true)) return;
  const int saved = errno;
  if (const int fd = report_fd.load(); fd >= 0) {
    const int32_t n = nr;
    (void)!::write(fd, &n, sizeof n);
  }
  errno = saved;
}

asio::awaitable<void> ReportRefusals(std::shared_ptr<asio::posix::stream_descriptor> in) {
  for (;;) {
    int32_t nr = 0;
    auto [ec, n] = co_await asio::async_read(*in, asio::buffer(&nr, sizeof nr),
                                             asio::as_tuple(asio::use_awaitable));
    if (ec || n != sizeof nr) co_return;
    char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, nr);
    const std::string text =
        Sprintf("sandbox: refused system call %s (%d)", name != nullptr ? name : "unknown", nr);
    std::free(name);
    log::Warnf("%s", text);
  }
}

// ---- Landlock ----

#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

int LandlockAbi() {
  const long v =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v < 0 ? 0 : static_cast<int>(v);
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Landlock binds only the thread that asks, and the threads it starts later.
// A thread started earlier (the standard-input watcher) is asked to bind
// itself: a signal's handler, which runs on that thread, sets no_new_privs
// and restricts it with the same rule set. An unbound thread would write
// where the others cannot, and anyone running code in the process can make
// any thread do its bidding through the memory they share.
std::atomic<int> restrict_fd{-1};
std::atomic<int> restricted{0};
std::atomic<int> restrict_failed{0};

void OnRestrict(int) {
  const int saved = errno;
  const bool ok = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                  ::syscall(SYS_landlock_restrict_self, restrict_fd.load(), 0) == 0;
  (ok ? restricted : restrict_failed).fetch_add(1);
  errno = saved;
}

Result<void> RestrictOtherThreads(int ruleset_fd) {
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  const pid_t pid = ::getpid();
  std::vector<pid_t> others;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      const long tid = std::strtol(e->d_name, nullptr, 10);
      if (tid > 0 && tid != self) others.push_back(static_cast<pid_t>(tid));
    }
    ::closedir(d);
  }
  if (others.empty()) return {};
  const int sig = SIGRTMIN + 4;
  struct sigaction sa {
  }, old{};
  sa.sa_handler = OnRestrict;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(sig, &sa, &old) != 0) {
    return Fail(Sprintf("landlock: cannot bind the other threads: %s", ErrnoText(errno)));
  }
  restrict_fd = ruleset_fd;
  restricted = 0;
  restrict_failed = 0;
  int sent = 0;
  for (pid_t tid : others) sent += ::syscall(SYS_tgkill, pid, tid, sig) == 0;
  // A thread that is blocked in a system call runs its handler at once.
  for (int i = 0; i < 2000 && restricted + restrict_failed < sent; ++i) ::usleep(1000);
  ::sigaction(sig, &old, nullptr);
  if (restricted != sent) {
    return Fail(
        Sprintf("landlock: %d of %d other threads could not be bound", sent - restricted, sent));
  }
  return {};
}

// ---- seccomp ----

// What the data path, log rotation, state rewrites, name resolution and the
// runtime's threads need. docs/sandbox.md explains each group.
// clang-format off
constexpr const char* kAllowed[] = {
    // memory
    "brk", "mmap", "munmap", "mremap", "mprotect", "madvise", "mlock", "munlock", "msync",
    // threads and waiting
    "futex", "set_robust_list", "get_robust_list", "rseq", "set_tid_address", "sched_yield",
    "sched_getaffinity", "gettid", "getpid", "getppid", "tgkill", "membarrier", "exit",
    "exit_group", "restart_syscall",
    // signals
    "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "sigaltstack", "rt_sigtimedwait",
    // time
    "clock_gettime", "clock_getres", "gettimeofday", "time", "nanosleep", "clock_nanosleep",
    // descriptors and readiness
    "read", "write", "readv", "writev", "pread64", "pwrite64", "lseek", "close", "close_range",
    "dup", "dup2", "dup3", "fcntl", "ioctl", "pipe", "pipe2", "poll", "ppoll", "select",
    "pselect6", "epoll_create", "epoll_create1", "epoll_ctl", "epoll_wait", "epoll_pwait",
    "epoll_pwait2", "eventfd", "eventfd2", "timerfd_create", "timerfd_settime", "timerfd_gettime",
    // sockets
    "socket", "socketpair", "connect", "accept", "accept4", "bind", "listen", "getsockname",
    "getpeername", "setsockopt", "getsockopt", "shutdown", "sendto", "recvfrom", "sendmsg",
    "recvmsg", "sendmmsg", "recvmmsg",
    // files: reading anywhere; writing where Landlock allows
    "open", "openat", "stat", "fstat", "lstat", "newfstatat", "statx", "access", "faccessat",
    "faccessat2", "readlink", "readlinkat", "getdents64", "getcwd", "fsync", "fdatasync",
    "ftruncate", "rename", "renameat", "renameat2", "unlink", "unlinkat", "fchmod", "umask",
    "statfs", "fstatfs", "fadvise64", "mkdir", "mkdirat",
    // about the process and the system
    "uname", "getuid", "geteuid", "getgid", "getegid", "getgroups", "getresuid", "getresgid",
    "getrlimit", "getrusage", "sysinfo", "times", "getcpu", "getrandom",
    // The same calls under their 32-bit names (armhf): 64-bit offsets and
    // ids, and the 64-bit time forms that the C library tries first. Names
    // this architecture does not have are skipped.
    "mmap2", "_llseek", "stat64", "fstat64", "lstat64", "fstatat64", "fcntl64", "statfs64",
    "fstatfs64", "ftruncate64", "arm_fadvise64_64", "ugetrlimit", "getuid32", "geteuid32",
    "getgid32", "getegid32", "getgroups32", "getresuid32", "getresgid32", "send", "recv",
    "sigreturn", "_newselect", "clock_gettime64", "clock_getres_time64",
    "clock_nanosleep_time64", "futex_time64", "ppoll_time64", "pselect6_time64",
    "recvmmsg_time64", "rt_sigtimedwait_time64", "timerfd_settime64", "timerfd_gettime64",
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer runtimes: the leak checker stops the world through a
    // traced helper at exit, and both read their own maps.
    "ptrace", "wait4", "waitid", "kill", "sched_setaffinity", "personality", "setrlimit",
    "prlimit64", "process_vm_readv", "getpgid", "mincore", "getdents",
#endif
};
// clang-format on

Result<void> InstallFilter() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_TRAP);
  if (ctx == nullptr) return Fail("seccomp: cannot create a filter");
  struct Release {
    scmp_filter_ctx c;
    ~Release() { seccomp_release(c); }
  } release{ctx};

  auto add = [&](uint32_t action, const char* name, unsigned count,
                 const scmp_arg_cmp* args) -> Result<void> {
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR || nr < 0) return {};  // not on this architecture
    if (int rc = seccomp_rule_add_array(ctx, action, nr, count, args); rc != 0) {
      return Fail(Sprintf("seccomp: cannot allow %s: %s", name, ErrnoText(-rc)));
    }
    return {};
  };
  for (const char* name : kAllowed) {
    if (auto r = add(SCMP_ACT_ALLOW, name, 0, nullptr); !r) return r;
  }
  // Threads, not processes: clone only with CLONE_THREAD. clone3 hides its
  // flags from the filter, so it reports "not implemented" and the C
  // library falls back to clone.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  if (auto r = add(SCMP_ACT_ALLOW, "clone", 0, nullptr); !r) return r;
  if (auto r = add(SCMP_ACT_ALLOW, "prctl", 0, nullptr); !r) return r;
#else
  const scmp_arg_cmp thread_only[] = {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)};
  if (auto r = add(SCMP_ACT_ALLOW, "clone", 1, thread_only); !r) return r;
  // Naming threads and reading settings; never changing dumpability back.
  for (int option : {PR_SET_NAME, PR_GET_NAME, PR_GET_DUMPABLE, PR_GET_NO_NEW_PRIVS}) {
    const scmp_arg_cmp which[] = {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(option))};
    if (auto r = add(SCMP_ACT_ALLOW, "prctl", 1, which); !r) return r;
  }
  // Reading a limit, never setting one.
  const scmp_arg_cmp read_only[] = {SCMP_A2(SCMP_CMP_EQ, 0)};
  if (auto r = add(SCMP_ACT_ALLOW, "prlimit64", 1, read_only); !r) return r;
#endif
  if (auto r = add(SCMP_ACT_ERRNO(ENOSYS), "clone3", 0, nullptr); !r) return r;

  // A binary tree over the call numbers: every allowed call costs a few
  // comparisons, not a walk down the list.
  (void)seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2);
  // Every thread of the process, the workers already running included.
  if (int rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1); rc != 0) {
    return Fail(Sprintf("seccomp: cannot apply to every thread: %s", ErrnoText(-rc)));
  }
  if (int rc = seccomp_load(ctx); rc != 0) {
    return Fail(Sprintf("seccomp: cannot load the filter: %s", ErrnoText(-rc)));
  }
  return {};
}

}  // namespace

Result<int> RestrictWrites(const SandboxPolicy& policy) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return Fail(Sprintf("sandbox: cannot set no_new_privs: %s", ErrnoText(errno)));
  }
  const int abi = LandlockAbi();
  if (abi <= 0) return 0;
  uint64_t handled =
      LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
      LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
      LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
      LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) handled |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) handled |= LANDLOCK_ACCESS_FS_TRUNCATE;

  landlock_ruleset_attr attr{};
  attr.handled_access_fs = handled;
  Fd ruleset{static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0))};
  if (ruleset.fd < 0)
    return Fail(Sprintf("landlock: cannot create a rule set: %s", ErrnoText(errno)));
  for (const std::string& dir : policy.writable_dirs) {
    if (dir.empty()) continue;
    Fd d{::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd < 0) return Fail(Sprintf("landlock: cannot open %s: %s", dir, ErrnoText(errno)));
    landlock_path_beneath_attr beneath{};
    beneath.allowed_access = handled & ~static_cast<uint64_t>(LANDLOCK_ACCESS_FS_EXECUTE);
    beneath.parent_fd = d.fd;
    if (::syscall(SYS_landlock_add_rule, ruleset.fd, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) !=
        0) {
      return Fail(Sprintf("landlock: cannot allow writes beneath %s: %s", dir, ErrnoText(errno)));
    }
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset.fd, 0) != 0) {
    return Fail(Sprintf("landlock: cannot restrict the process: %s", ErrnoText(errno)));
  }
  if (auto r = RestrictOtherThreads(ruleset.fd); !r) return Fail(r.error());
  landlock_in_force = abi;
  return abi;
}

Result<SandboxStatus> EnterSandbox(const asio::any_io_executor& report_on) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return Fail(Sprintf("sandbox: cannot set no_new_privs: %s", ErrnoText(errno)));
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Fail(Sprintf("sandbox: cannot make the report pipe: %s", ErrnoText(errno)));
  }
  auto in = std::make_shared<asio::posix::stream_descriptor>(report_on, fds[0]);
  report_fd = fds[1];
  struct sigaction sa {};
  sa.sa_sigaction = OnRefusedCall;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGSYS, &sa, nullptr) != 0) {
    return Fail(Sprintf("sandbox: cannot catch SIGSYS: %s", ErrnoText(errno)));
  }
  if (auto r = InstallFilter(); !r) return Fail(r.error());
  asio::co_spawn(report_on, ReportRefusals(std::move(in)), asio::detached);
  SandboxStatus st;
  st.seccomp = true;
  st.landlock_abi = landlock_in_force;
  return st;
}

void ProbeSandbox(const std::string& path) {
  log::Noticef("sandbox probe: dumpable %d", ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int open_err = fd < 0 ? errno : 0;
  if (fd >= 0) ::close(fd);
  log::Noticef("sandbox probe: open %s: %s", path, open_err == 0 ? "allowed" : ErrnoText(open_err));
  char arg0[] = "/bin/true";
  char* const argv[] = {arg0, nullptr};
  char* const envp[] = {nullptr};
  ::execve(arg0, argv, envp);
  log::Noticef("sandbox probe: execve %s: %s", arg0, ErrnoText(errno));
}

#else

Result<int> RestrictWrites(const SandboxPolicy&) {
  return 0;
}

Result<SandboxStatus> EnterSandbox(const asio::any_io_executor&) {
  return Fail("sandbox: not available on this platform");
}

void ProbeSandbox(const std::string&) {}

#endif

}  // namespace vp::runtime
