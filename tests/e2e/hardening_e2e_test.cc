// The bridge as a local attacker sees it: a process of the same user that
// tries to read its memory, and a bug inside it that tries to write where it
// should not or to run a program.
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/pt.h"

namespace vp::e2e {
namespace {

using namespace vp::testing;

constexpr uid_t kNobody = 65534;

// The bridge runs as `nobody` when the test is root, so that what belongs to
// root and what to the bridge's own user can be told apart; as this user
// otherwise.
bool AsNobody() {
  return ::geteuid() == 0 && std::filesystem::exists("/usr/bin/setpriv");
}

PtProcess StartHardenedBridge(const ScratchDir& dir, EchoService& orport,
                              std::vector<std::string> extra_args,
                              std::map<std::string, std::string> extra_env = {}) {
  SpawnOptions o;
  if (AsNobody()) {
    std::filesystem::create_directories(dir.Join("bridge"));
    for (const auto& p : {dir.Path(), dir.Join("bridge")}) {
      EXPECT_EQ(::chown(p.c_str(), kNobody, kNobody), 0) << p;
    }
    o.path = "/usr/bin/setpriv";
    o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", VESPERPROXY_BIN};
  }
  o.args.insert(o.args.end(), extra_args.begin(), extra_args.end());
  o.env = {{"TOR_PT_SERVER_TRANSPORTS", "vesper"},
           {"TOR_PT_SERVER_BINDADDR", "vesper-127.0.0.1:0"},
           {"TOR_PT_ORPORT", orport.Addr()}};
  o.env.insert(extra_env.begin(), extra_env.end());
  return StartPtWith(dir, "bridge", std::move(o), "SMETHODS DONE\n");
}

// What a PTRACE_ATTACH from a child running as `uid` gets: 0, or the errno.
int AttachAs(uid_t uid, pid_t target) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(100);
    if (::ptrace(PTRACE_ATTACH, target, nullptr, nullptr) == 0) {
      ::waitpid(target, nullptr, __WALL);
      ::ptrace(PTRACE_DETACH, target, nullptr, nullptr);
      ::_exit(0);
    }
    ::_exit(errno & 0x7f);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ProcLine(pid_t pid, const std::string& file, const std::string& prefix) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) return line;
  }
  return {};
}

TEST(Hardening, RunningBridgeCannotBeReadByItsOwnUser) {
  ScratchDir dir;
  EchoService orport;
  auto bridge = StartHardenedBridge(dir, orport, {}, {{"VESPERPROXY_SANDBOX_PROBE", "/dev/null"}});
  ASSERT_FALSE(bridge.AddrOf("SMETHOD", "vesper").empty()) << bridge.proc->Describe();
  const pid_t pid = bridge.proc->Pid();
  const uid_t user = AsNobody() ? kNobody : ::geteuid();

  EXPECT_TRUE(bridge.WaitForLog("sandbox probe: dumpable 0")) << bridge.Log();
  EXPECT_TRUE(std::regex_search(ProcLine(pid, "limits", "Max core file size"),
                                std::regex(R"(size\s+0\s+0\s+bytes)")))
      << ProcLine(pid, "limits", "Max core file size");
  EXPECT_EQ(AttachAs(user, pid), EPERM);
  if (AsNobody()) {
    // It runs as nobody, yet its /proc files are root's.
    EXPECT_TRUE(ProcLine(pid, "status", "Uid:").find("65534") != std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(pid) + "/mem").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
}

// The operator's way back, for debugging.
TEST(Hardening, AllowCoreDumpsLeavesTheProcessDumpable) {
  ScratchDir dir;
  EchoService orport;
  auto bridge = StartHardenedBridge(dir, orport, {"-allowCoreDumps"},
                                    {{"VESPERPROXY_SANDBOX_PROBE", "/dev/null"}});
  ASSERT_FALSE(bridge.AddrOf("SMETHOD", "vesper").empty()) << bridge.proc->Describe();
  EXPECT_TRUE(bridge.WaitForLog("sandbox probe: dumpable 1")) << bridge.Log();
  if (AsNobody()) {
    struct stat st {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(bridge.proc->Pid()) + "/mem").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
  }
}

// A bridge that is serving: a file outside its state directory cannot be
// made, no program can be run, and the refused call is logged once.
TEST(Sandbox, RefusesWritesOutsideTheStateDirectoryAndExecve) {
  ScratchDir dir;
  EchoService orport;
  const std::string outside = dir.Join("outside.txt");
  auto bridge = StartHardenedBridge(dir, orport, {}, {{"VESPERPROXY_SANDBOX_PROBE", outside}});
  ASSERT_FALSE(bridge.AddrOf("SMETHOD", "vesper").empty()) << bridge.proc->Describe();

  EXPECT_TRUE(bridge.WaitForLog("sandbox probe: execve /bin/true: operation not permitted"))
      << bridge.Log();
  EXPECT_TRUE(bridge.WaitForLog("sandbox: refused system call execve")) << bridge.Log();
  const bool landlock = bridge.Log().find("Landlock ABI") != std::string::npos;
  if (landlock) {
    EXPECT_NE(bridge.Log().find("sandbox probe: open " + outside + ": permission denied"),
              std::string::npos)
        << bridge.Log();
    EXPECT_FALSE(std::filesystem::exists(outside));
  } else {
    GTEST_LOG_(INFO) << "no Landlock on this kernel: writes outside the state dir not checked";
  }

  // The state directory is still the bridge's: a vesper connection that
  // fails its handshake is logged, and the log is where it always was.
  Sock s = Sock::Connect(bridge.AddrOf("SMETHOD", "vesper"));
  ASSERT_TRUE(s.Ok());
  s.Close();
  std::istringstream log(bridge.Log());
  int refusals = 0;
  for (std::string line; std::getline(log, line);) {
    refusals += line.find("refused system call execve") != std::string::npos;
  }
  EXPECT_EQ(refusals, 1);
}

}  // namespace
}  // namespace vp::e2e
