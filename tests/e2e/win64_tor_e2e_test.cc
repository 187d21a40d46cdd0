// Tor's side of the contract with the Windows build (run under wine64): the
// status lines it prints for a table of environments, compared with the
// Linux program's for the same environment; state files in a Windows path
// with non-ASCII characters; options with non-ASCII characters, which reach
// the programs as given; and the two ways Tor tells it to stop. Runs
// when VP_WIN64_VESPERPROXY names the Windows vesperproxy.exe
// (scripts/cross/test-win64.sh sets it, and WINEPREFIX); skipped otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "support/pt.h"

namespace vp::testing {
namespace {

// The same file as wine's Z: drive names it.
std::string WindowsPath(const std::string& linux_path) {
  std::string p = "Z:" + linux_path;
  std::ranges::replace(p, '/', '\\');
  return p;
}

// Status lines with what differs from run to run (ports, keys) masked.
std::string Masked(const std::string& out) {
  static const std::regex kPort(R"(127\.0\.0\.1:[0-9]+)");
  static const std::regex kCert(R"(cert=[A-Za-z0-9+/]+)");
  return std::regex_replace(std::regex_replace(out, kPort, "127.0.0.1:PORT"), kCert, "cert=CERT");
}

class Win64Tor : public ::testing::Test {
 protected:
  void SetUp() override {
    windows_ = WindowsProgram();
    if (!windows_) GTEST_SKIP() << "VP_WIN64_VESPERPROXY is not set";
  }
  std::optional<SpawnOptions> windows_;
};

struct StatusCase {
  const char* name;
  std::map<std::string, std::string> env;
  // The last status line of a program that keeps running; empty for one
  // that refuses the environment and exits.
  const char* done;
};

const StatusCase kStatusCases[] = {
    {"managed client", {{"TOR_PT_CLIENT_TRANSPORTS", "vesper"}}, "CMETHODS DONE\n"},
    {"client of a transport it lacks", {{"TOR_PT_CLIENT_TRANSPORTS", "nosuch"}}, "CMETHODS DONE\n"},
    {"managed bridge",
     {{"TOR_PT_SERVER_TRANSPORTS", "vesper"},
      {"TOR_PT_SERVER_BINDADDR", "vesper-127.0.0.1:0"},
      {"TOR_PT_ORPORT", "127.0.0.1:9"}},
     "SMETHODS DONE\n"},
    {"unsupported managed version",
     {{"TOR_PT_MANAGED_TRANSPORT_VER", "2"}, {"TOR_PT_CLIENT_TRANSPORTS", "vesper"}},
     ""},
    {"neither client nor bridge", {}, ""},
};

// What the program printed for `c`, and its exit status when it refused.
std::pair<std::string, std::optional<int>> StatusOf(const ScratchDir& dir, SpawnOptions o,
                                                    const StatusCase& c, const std::string& name) {
  o.env = c.env;
  auto p = StartPtWith(dir, name, std::move(o), *c.done ? c.done : "\n");
  std::optional<int> status;
  if (*c.done) {
    p.proc->CloseStdin();
    p.proc->Wait(10s);
  } else {
    status = p.proc->Wait(10s);
  }
  return {p.proc->Stdout(), status};
}

TEST_F(Win64Tor, StatusLinesAreLinuxs) {
  for (const auto& c : kStatusCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto [win, win_status] = StatusOf(dir, *windows_, c, "windows");
    auto [linux, linux_status] = StatusOf(dir, SpawnOptions{}, c, "linux");
    ASSERT_FALSE(linux.empty());
    // Tor reads lines ending in "\n" alone: a "\r" would be part of the
    // last word (a port, an argument).
    EXPECT_EQ(win.find('\r'), std::string::npos);
    EXPECT_EQ(Masked(win), Masked(linux));
    EXPECT_EQ(win_status, linux_status);
    if (!*c.done) {
      EXPECT_NE(win_status.value_or(0), 0) << win;
    }
  }
}

TEST_F(Win64Tor, StateInNonAsciiWindowsPath) {
  ScratchDir dir;
  const std::string linux_path = dir.Join("état-ü");
  const std::string windows_path = WindowsPath(linux_path) + "\\";
  auto start = [&] {
    SpawnOptions o = *windows_;
    o.env = {{"TOR_PT_SERVER_TRANSPORTS", "vesper"},
             {"TOR_PT_SERVER_BINDADDR", "vesper-127.0.0.1:0"},
             {"TOR_PT_ORPORT", "127.0.0.1:9"},
             {"TOR_PT_STATE_LOCATION", windows_path}};
    return StartPtWith(dir, "bridge", std::move(o), "SMETHODS DONE\n");
  };
  std::string cert;
  {
    auto bridge = start();
    cert = bridge.ArgsOf("vesper")["cert"];
    ASSERT_FALSE(cert.empty()) << bridge.proc->Describe();
    bridge.proc->CloseStdin();
    EXPECT_TRUE(bridge.proc->Wait(10s)) << bridge.proc->Describe();
  }
  EXPECT_NE(FileText(linux_path + "/vesper_state.json").find("\"drbg-seed\""), std::string::npos);
  EXPECT_NE(FileText(linux_path + "/vesper_bridgeline.txt").find("cert=" + cert),
            std::string::npos);
  // Started again, it reads its identity back from there.
  auto again = start();
  EXPECT_EQ(again.ArgsOf("vesper")["cert"], cert) << again.proc->Describe();
}

// main's arguments on Windows are in the ANSI code page, where "ж" has no
// place and "é" is not UTF-8: both programs must see the command line as
// typed. vesperproxy names an unknown option in its error; vesper-tunnel
// puts its log and state where its --log and --state say, and finds that
// identity again.
TEST_F(Win64Tor, NonAsciiOptionsAsGiven) {
  const std::string odd = "journal-é-ü-ж";
  {
    SpawnOptions o = *windows_;
    o.args.push_back("-" + odd);
    Process p(o);
    EXPECT_EQ(p.Wait(10s), 2) << p.Describe();
    EXPECT_NE(p.Stderr().find("not defined: -" + odd), std::string::npos) << p.Describe();
  }
  const auto tunnel =
      std::filesystem::path(windows_->args.front()).replace_filename("vesper-tunnel.exe");
  ASSERT_TRUE(std::filesystem::exists(tunnel)) << tunnel;
  ScratchDir dir;
  const std::string folder = dir.Join(odd);
  std::filesystem::create_directory(folder);
  SpawnOptions o = *windows_;
  o.args = {tunnel.string(), "server",
            "--transport",   "vesper",
            "--listen",      "127.0.0.1:0",
            "--forward",     "127.0.0.1:9",
            "--state",       WindowsPath(folder + "/state"),
            "--log",         WindowsPath(folder + "/tunnel.log"),
            "--log-level",   "INFO"};
  // The client's arguments go to stdout once, when the identity is new.
  for (const bool fresh : {true, false}) {
    SCOPED_TRACE(fresh ? "first start" : "second start");
    Process server(o);
    ASSERT_TRUE(server.WaitForStderr("listening on", 10s)) << server.Describe();
    server.Kill();
    server.Wait(5s);
    EXPECT_EQ(server.Stdout().find("cert=") != std::string::npos, fresh) << server.Describe();
  }
  EXPECT_EQ(CountIn(FileText(folder + "/tunnel.log"), "vesper server listening on"), 2);
  EXPECT_NE(FileText(folder + "/state/vesper_state.json").find("\"drbg-seed\""), std::string::npos);
}

TEST_F(Win64Tor, StdinClosedEndsIt) {
  ScratchDir dir;
  SpawnOptions o = *windows_;
  o.env = {{"TOR_PT_CLIENT_TRANSPORTS", "vesper"}};
  auto client = StartPtWith(dir, "client", std::move(o), "CMETHODS DONE\n");
  ASSERT_FALSE(client.AddrOf("CMETHOD", "vesper").empty()) << client.proc->Describe();
  client.proc->CloseStdin();
  // Ended, and by its own orderly stop. Not its exit status, which Tor
  // does not read: under wine, with other wine processes ending around it,
  // it was now and then 137 (a SIGKILL) after the log's last line.
  EXPECT_TRUE(client.proc->Wait(5s)) << client.proc->Describe();
  EXPECT_TRUE(client.WaitForLog("Stdin is closed", 1s)) << client.Log();
  EXPECT_TRUE(client.WaitForLog("terminated", 1s)) << client.Log();
}

// Tor's death without a word: the program's Windows parent (cmd.exe here,
// standing in for tor.exe) is killed, and with stdin not watched the
// program notices the parent has gone and ends.
TEST_F(Win64Tor, ParentExitEndsIt) {
  ScratchDir dir;
  SpawnOptions o = *windows_;
  o.args = {"cmd.exe", "/c", WindowsPath(windows_->args.front())};
  o.env = {{"TOR_PT_CLIENT_TRANSPORTS", "vesper"}, {"TOR_PT_EXIT_ON_STDIN_CLOSE", "0"}};
  auto client = StartPtWith(dir, "client", std::move(o), "CMETHODS DONE\n");
  ASSERT_FALSE(client.AddrOf("CMETHOD", "vesper").empty()) << client.proc->Describe();
  client.proc->Kill();
  EXPECT_TRUE(client.WaitForLog("Parent pid changed", 5s)) << client.Log();
  EXPECT_TRUE(client.WaitForLog("terminated", 5s)) << client.Log();
  EXPECT_TRUE(client.proc->WaitOutputClosed(5s));
}

}  // namespace
}  // namespace vp::testing
