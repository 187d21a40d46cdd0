// Log rotation as an operator's logrotate rule does it: rename the running
// bridge's vesperproxy.log, send SIGHUP, and the program writes to a new
// file of the old name. The bridge, started as Tor starts it, logs two lines
// for every connection that fails its brume handshake, so a stream of such
// connections during the rename keeps lines in flight.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "support/pt.h"

namespace vp::e2e {
namespace {

using namespace vp::testing;

// The lines of one file about connections ("brume([scrubbed]:port) - ..."),
// each line held back by the rate limit counted where its count is written
// ("brume - new connection: suppressed N similar messages"). Once the
// program is idle, `check_whole` also checks that every line of the
// file is whole (a reader racing a write could see half a line).
size_t ConnectionLines(const std::string& path, bool check_whole = false) {
  static const std::regex kWhole(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[[A-Z]+\]: .+$)");
  size_t n = 0;
  for (const auto& line : SplitLines(ReadWholeFile(path).value_or(""))) {
    if (check_whole) {
      EXPECT_TRUE(std::regex_match(line, kWhole)) << path << ": " << line;
    }
    if (line.find(" brume([scrubbed]:") != std::string::npos) ++n;
    static const std::regex kCount(R"( brume - [a-z ]+: suppressed (\d+) similar messages$)");
    if (std::smatch m; std::regex_search(line, m, kCount)) n += std::stoul(m[1]);
  }
  return n;
}

// Connects to the bridge and hangs up at once: the handshake fails on the
// end of stream, and the bridge logs "new connection" and "handshake failed".
void FailedHandshakes(const std::string& bridge_addr, int count) {
  for (int i = 0; i < count; ++i) {
    Sock s = Sock::Connect(bridge_addr);
    ASSERT_TRUE(s.Ok());
  }
}

constexpr size_t kLinesPerConnection = 2;

bool EchoesOnce(Sock& s, std::string_view text) {
  if (!s.Send(text)) return false;
  auto back = s.Recv(text.size());
  return back && std::string(back->begin(), back->end()) == text;
}

TEST(LogRotation, RenamedLogIsFollowedByANewOneAfterSighupWithNoLineLost) {
  ScratchDir dir;
  EchoService orport;
  auto bridge = StartBridge(dir, "brume", {{"TOR_PT_ORPORT", orport.Addr()}});
  auto client = StartClient(dir, "brume");
  const std::string bridge_addr = bridge.AddrOf("SMETHOD", "brume");
  ASSERT_FALSE(bridge_addr.empty()) << bridge.proc->Describe();
  const std::string log = bridge.state_dir + "/vesperproxy.log";
  const std::string rotated = log + ".1";

  // A tunnel opened before the rotation must carry on through it.
  auto tunnel = Socks5Connect(client.AddrOf("CMETHOD", "brume"), bridge_addr);
  ASSERT_EQ(tunnel.reply, 0);
  ASSERT_TRUE(EchoesOnce(tunnel.sock, "before"));
  const size_t tunnel_lines = ConnectionLines(log);  // its "new connection"

  constexpr int k_before = 10, k_during = 60, k_after = 10;
  FailedHandshakes(bridge_addr, k_before);
  ASSERT_TRUE(PollUntil(
      [&] { return ConnectionLines(log) >= tunnel_lines + k_before * kLinesPerConnection; }, 10s))
      << bridge.Log();

  // Rename and signal while connections keep arriving.
  std::thread during([&] { FailedHandshakes(bridge_addr, k_during); });
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(::rename(log.c_str(), rotated.c_str()), 0);
  ASSERT_TRUE(bridge.proc->Signal(SIGHUP));
  const bool reopened = PollUntil([&] { return std::filesystem::exists(log); }, 5s);
  during.join();
  ASSERT_TRUE(reopened) << ReadWholeFile(rotated).value_or("");
  FailedHandshakes(bridge_addr, k_after);

  const size_t total = tunnel_lines + (k_before + k_during + k_after) * kLinesPerConnection;
  PollUntil([&] { return ConnectionLines(rotated) + ConnectionLines(log) >= total; }, 10s);
  const size_t in_old = ConnectionLines(rotated, true), in_new = ConnectionLines(log, true);
  EXPECT_EQ(in_old + in_new, total) << "old:\n"
                                    << ReadWholeFile(rotated).value_or("") << "new:\n"
                                    << ReadWholeFile(log).value_or("");
  EXPECT_GE(in_old, tunnel_lines + k_before * kLinesPerConnection);
  EXPECT_GE(in_new, k_after * kLinesPerConnection);
  // The start-up lines stayed where they were written.
  EXPECT_NE(ReadWholeFile(rotated).value_or("").find("[NOTICE]: vesperproxy-"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(EchoesOnce(tunnel.sock, "after the rotation"));
  EXPECT_TRUE(bridge.proc->Running());

  // A second rotation works the same way.
  ASSERT_EQ(::rename(log.c_str(), (log + ".2").c_str()), 0);
  ASSERT_TRUE(bridge.proc->Signal(SIGHUP));
  EXPECT_TRUE(PollUntil([&] { return std::filesystem::exists(log); }, 5s));
  FailedHandshakes(bridge_addr, 1);
  EXPECT_TRUE(PollUntil([&] { return ConnectionLines(log) == kLinesPerConnection; }, 10s))
      << ReadWholeFile(log).value_or("");
}

// Without -enableLogging there is no log to reopen: SIGHUP changes nothing,
// the process keeps serving, and no log file appears.
TEST(LogRotation, SighupWithoutLoggingIsHarmless) {
  ScratchDir dir;
  EchoService orport;
  SpawnOptions o;
  o.env = {{"TOR_PT_MANAGED_TRANSPORT_VER", "1"},
           {"TOR_PT_STATE_LOCATION", dir.Join("bridge")},
           {"TOR_PT_EXIT_ON_STDIN_CLOSE", "1"},
           {"TOR_PT_SERVER_TRANSPORTS", "brume"},
           {"TOR_PT_SERVER_BINDADDR", "brume-127.0.0.1:0"},
           {"TOR_PT_ORPORT", orport.Addr()}};
  Process bridge(o);
  ASSERT_TRUE(bridge.WaitForStdout("SMETHODS DONE\n", 10s)) << bridge.Describe();
  PtProcess as_seen{nullptr, dir.Join("bridge"), SplitLines(bridge.Stdout())};
  const std::string bridge_addr = as_seen.AddrOf("SMETHOD", "brume");
  auto client = StartClient(dir, "brume");

  auto tunnel = Socks5Connect(client.AddrOf("CMETHOD", "brume"), bridge_addr);
  ASSERT_EQ(tunnel.reply, 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(bridge.Signal(SIGHUP));
  ASSERT_TRUE(client.proc->Signal(SIGHUP));
  EXPECT_TRUE(EchoesOnce(tunnel.sock, "through the hangups"));
  auto another = Socks5Connect(client.AddrOf("CMETHOD", "brume"), bridge_addr);
  ASSERT_EQ(another.reply, 0);
  EXPECT_TRUE(EchoesOnce(another.sock, "a new connection"));
  EXPECT_TRUE(bridge.Running()) << bridge.Describe();
  EXPECT_TRUE(client.proc->Running()) << client.proc->Describe();
  EXPECT_FALSE(std::filesystem::exists(dir.Join("bridge") + "/vesperproxy.log"));
}

}  // namespace
}  // namespace vp::e2e
