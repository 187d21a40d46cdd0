// Running the built program as Tor does, for process-level tests.
//
//   vp::testing::ScratchDir dir;
//   vp::testing::SpawnOptions o;
//   o.args = {"-enableLogging", "-logLevel", "INFO"};
//   o.env = {{"TOR_PT_MANAGED_TRANSPORT_VER", "1"},
//            {"TOR_PT_CLIENT_TRANSPORTS", "vesper"},
//            {"TOR_PT_STATE_LOCATION", dir.Path() + "/pt_state/"},
//            {"TOR_PT_EXIT_ON_STDIN_CLOSE", "1"}};
//   vp::testing::Process p(o);
//   ASSERT_TRUE(p.WaitForStdout("CMETHODS DONE\n", 5s)) << p.Describe();
//   p.Signal(SIGTERM);
//   EXPECT_EQ(p.Wait(3s), 0) << p.Describe();
//
// The environment is exactly SpawnOptions::env (nothing is inherited unless
// asked for). Standard output and standard error are captured continuously
// by reader threads, so a chatty program never blocks on a full pipe.
// Every wait is bounded by a limit given by the caller. A Process that is
// still running when destroyed is killed (SIGKILL, by its pid) and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vp::testing {

using namespace std::chrono_literals;

struct SpawnOptions {
  // The file executed; the built program by default.
  std::string path = VESPERPROXY_BIN;
  // argv[0]; empty means `path`.
  std::string argv0;
  // Runs `path` under this emulator (qemu-user) when set: a program built for
  // another architecture. Unset, the built programs of a cross build run
  // under the build's own emulator, and everything else as it is.
  std::string emulator;
  // argv[1...].
  std::vector<std::string> args;
  // The whole environment of the program.
  std::map<std::string, std::string> env;
  // Start from this process's environment instead, then apply `env`.
  bool inherit_env = false;
  // Working directory; empty means this process's.
  std::string cwd;

  enum class Stdin {
    kPipe,     // a pipe: WriteStdin and CloseStdin work
    kDevNull,  // /dev/null: at its end from the start
    kClosed,   // descriptor 0 not open at all
  };
  Stdin stdin_mode = Stdin::kPipe;

  // Start the program as the grandchild of this process, under an
  // intermediate parent that only waits. KillParent() then orphans the
  // program as Tor's death would. This process becomes a child subreaper
  // (prctl PR_SET_CHILD_SUBREAPER) so the orphan is re-parented to it, gets a
  // new parent pid, and can still be waited for and reaped here.
  bool via_intermediate_parent = false;

  // The descriptor limit (soft, hard) the program starts under, set in the
  // child before exec; none keeps this process's.
  std::optional<std::pair<uint64_t, uint64_t>> nofile_limit;

  // Run on the CPUs [first_cpu, first_cpu + cpus) only (set in the child
  // before exec); all when cpus is 0.
  int first_cpu = 0;
  int cpus = 0;
};

class Process {
 public:
  // Starts the program; throws std::runtime_error when it cannot be started
  // (the exec failure's errno is in the message).
  explicit Process(const SpawnOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // The intermediate parent's pid (viaIntermediateParent), else -1.
  pid_t ParentPid() const { return parent_pid_; }

  // kill(2) to the program; false when it has already been reaped.
  bool Signal(int sig);
  // Writes to the program's standard input (Stdin::Pipe); false on failure.
  bool WriteStdin(std::string_view data);
  void CloseStdin();
  // SIGKILLs and reaps the intermediate parent. (While it lives it reaps the
  // program if the program ends first, and reports the status here.)
  void KillParent();

  // Waits at most `limit` for the program to end. The result is its exit
  // status (0-255), or 128 + the signal number when a signal ended it; none
  // when it is still running at the limit. Once it has ended, Wait also lets
  // the captured output catch up (up to a second more, in case another
  // process still holds the pipes), so Stdout() and Stderr() then hold
  // everything it wrote.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // The status once it has ended (checks without waiting).
  std::optional<int> ExitStatus();
  bool Running() { return !ExitStatus().has_value(); }
  // SIGKILL and reap. Harmless when it has already ended.
  void Kill();

  // Stops (or resumes) reading the program's standard output, as a Tor that
  // is busy or stopped would: once the pipe is full, the program's writes
  // to it block.
  void PauseStdout(bool paused);

  // Everything captured so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Polls until the captured output contains `needle`, at most `limit`.
  bool WaitForStdout(std::string_view needle, std::chrono::milliseconds limit) const;
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds limit) const;
  // Waits until both output pipes report end of stream (the program and
  // every process holding them have ended), at most `limit`.
  bool WaitOutputClosed(std::chrono::milliseconds limit) const;

  // Pid, status and captured output, for failure messages.
  std::string Describe();

  struct Capture;

 private:
  bool Reap(bool block);
  bool ReadParentReport();

  pid_t pid_ = -1;
  pid_t parent_pid_ = -1;
  int stdin_fd_ = -1;
  int status_fd_ = -1;  // the intermediate parent's report of the exit
  std::optional<int> status_;
  std::shared_ptr<Capture> out_, err_;
};

// What a program run to its end printed, and how it ended.
struct Finished {
  int status = -1;  // as Process::Wait gives it; -1 when still running at the limit
  std::string out, err;
};
// Runs the program until it ends, at most `limit` (it is then killed), and
// collects all it wrote.
Finished RunToEnd(const SpawnOptions& options, std::chrono::milliseconds limit = 10s);

// Polls `done` every 5 ms until it holds or `limit` passes; returns its last
// value.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// A fresh directory under /tmp, removed with its contents at destruction.
// Readable by all, so that a daemon that drops to an unprivileged user can
// still read the configuration written there.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes a file in the directory and returns its path.
  std::string Write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// The whole file, or none when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path);
// The same, empty when it cannot be read.
inline std::string FileText(const std::string& path) {
  return ReadWholeFile(path).value_or("");
}
// How many times `needle` stands in `text` (overlapping ones too).
inline int CountIn(std::string_view text, std::string_view needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string_view::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}
// The lines of `text`, without their newlines.
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace vp::testing
