// The built program after start-up: the two wait phases and every reason to
// stop, driven as Tor drives it (signals, standard input, the parent's death).
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "support/process.h"
#include "support/pt.h"
#include "transports/registry.h"

namespace vp::vesperproxy {
namespace {

using namespace vp::testing;

// The transports to ask for in client mode: all those the program registers
// (the test links the same registry), comma-joined as Tor writes them. The
// tests use brume's SOCKS port, the transport that needs no arguments.
std::optional<std::string> ClientTransports() {
  static const std::optional<std::string> kList = []() -> std::optional<std::string> {
    auto registry = transports::NewRegistry();
    if (!registry) return std::nullopt;
    auto names = (*registry)->Transports();
    if (names.empty()) return std::nullopt;
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ",") + n;
    return joined;
  }();
  return kList;
}

// A connection whose handler is known to be running: it is relayed to an
// echoing bridge and a byte has made the round trip. A relay has no time
// limit, so the handler lasts until the test closes its end, however slow
// the machine (a handler still in its SOCKS5 handshake would give up by
// itself after a few seconds).
class HandledConn {
 public:
  HandledConn(const std::string& addr, const std::string& bridge)
      : sock_(TorSocks5Connect(addr, bridge, "")) {
    if (sock_.reply != 0) return;
    const std::string ping = "p";
    auto echo = sock_.sock.Send(ping) ? sock_.sock.Recv(1) : std::nullopt;
    ok_ = echo && (*echo)[0] == 'p';
  }
  bool Ok() const { return ok_; }
  void Close() { sock_.sock.Close(); }

 private:
  SocksConn sock_;
  bool ok_ = false;
};

// A fatal failure inside launch() ends only launch(); this ends the test.
#define LAUNCH(...)                \
  do {                             \
    launch(__VA_ARGS__);           \
    if (HasFatalFailure()) return; \
  } while (0)

class LifecycleTest : public ::testing::Test {
 protected:
  // Starts client mode and waits until the program accepts connections.
  void launch(SpawnOptions o = {}) {
    auto names = ClientTransports();
    ASSERT_TRUE(names) << "the program registers no transport";
    state_ = dir_.Join("pt_state/");
    o.args = {"-enableLogging", "-logLevel", "INFO"};
    o.env["TOR_PT_MANAGED_TRANSPORT_VER"] = "1";
    o.env["TOR_PT_CLIENT_TRANSPORTS"] = *names;
    o.env["TOR_PT_STATE_LOCATION"] = state_;
    p_ = std::make_unique<Process>(o);
    addr_.clear();
    bool done = p_->WaitForStdout("CMETHODS DONE\n", 10s);
    if (!done || p_->ExitStatus()) {
      FAIL() << p_->Describe();
    }
    for (const auto& line : SplitLines(p_->Stdout())) {
      // "CMETHOD <name> socks5 <address>"
      std::istringstream f(line);
      std::string keyword, name, kind, addr;
      f >> keyword >> name >> kind >> addr;
      if (keyword == "CMETHOD" && kind == "socks5" && name == "brume") addr_ = addr;
    }
    ASSERT_FALSE(addr_.empty()) << p_->Describe();
    ASSERT_TRUE(
        PollUntil([&] { return Log().find("accepting connections") != std::string::npos; }, 5s))
        << Log();
  }

  std::string Log() const { return ReadWholeFile(state_ + "vesperproxy.log").value_or(""); }

  // A brume bridge in front of an echoing ORPort, started on first use.
  const std::string& Bridge() {
    if (bridge_addr_.empty()) {
      orport_ = std::make_unique<EchoService>();
      bridge_ = StartBridge(dir_, "brume", {{"TOR_PT_ORPORT", orport_->Addr()}});
      bridge_addr_ = bridge_.AddrOf("SMETHOD", "brume");
      EXPECT_FALSE(bridge_addr_.empty()) << bridge_.proc->Describe();
    }
    return bridge_addr_;
  }

  // The program is still running after `ms` (a bounded check that nothing
  // happens).
  bool StillRunningAfter(std::chrono::milliseconds ms) { return !p_->Wait(ms).has_value(); }

  // The listener has been closed. Looked up in /proc/net/tcp rather than by
  // connecting, since a probe connection would itself start a handler and
  // move the count being tested.
  bool ListenerClosed() {
    size_t colon = addr_.rfind(':');
    char want[16];
    std::snprintf(want, sizeof want, ":%04X", std::stoi(addr_.substr(colon + 1)));
    return PollUntil(
        [&] {
          for (const auto& line : SplitLines(ReadWholeFile("/proc/net/tcp").value_or(""))) {
            // "  sl  local_address rem_address   st ..."; 0A is LISTEN.
            std::istringstream f(line);
            std::string sl, local, remote, st;
            f >> sl >> local >> remote >> st;
            if (local.ends_with(want) && st == "0A") return false;
          }
          return true;
        },
        3s);
  }

  void ExpectTerminated(std::chrono::milliseconds limit) {
    auto st = p_->Wait(limit);
    ASSERT_TRUE(st.has_value()) << "still running\n" << p_->Describe();
    EXPECT_EQ(*st, 0) << p_->Describe();
    auto lines = SplitLines(Log());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with("[NOTICE]: vesperproxy - terminated")) << Log();
  }

  ScratchDir dir_;
  std::string state_, addr_;
  std::unique_ptr<Process> p_;
  std::unique_ptr<EchoService> orport_;
  PtProcess bridge_;
  std::string bridge_addr_;
};

TEST_F(LifecycleTest, SigtermEndsAtOnceWithConnectionsOpen) {
  LAUNCH();
  HandledConn c(addr_, Bridge());
  ASSERT_TRUE(c.Ok());
  p_->Signal(SIGTERM);
  ExpectTerminated(2s);
  // The driver's own lines, in their order.
  std::vector<std::string> mine;
  for (const auto& l : SplitLines(Log())) {
    if (l.find("vesperproxy") != std::string::npos) mine.push_back(l.substr(20));
  }
  const std::vector<std::string> want = {
      "[NOTICE]: vesperproxy-0.0.14 - launched",
      "[INFO]: vesperproxy - initializing client transport listeners",
      "[INFO]: vesperproxy - accepting connections",
      "[NOTICE]: vesperproxy - terminated",
  };
  size_t at = 0;
  for (const auto& l : mine) {
    if (at < want.size() && l == want[at]) ++at;
  }
  EXPECT_EQ(at, want.size()) << Log();
}

TEST_F(LifecycleTest, RepeatedSigtermAsTorSendsIt) {
  LAUNCH();
  p_->CloseStdin();
  p_->Signal(SIGTERM);
  p_->Signal(SIGTERM);
  ExpectTerminated(2s);
}

TEST_F(LifecycleTest, SigintDrainsOpenConnections) {
  LAUNCH();
  HandledConn a(addr_, Bridge()), b(addr_, Bridge());
  ASSERT_TRUE(a.Ok() && b.Ok());
  p_->Signal(SIGINT);
  EXPECT_TRUE(ListenerClosed()) << "the listener must close on the first SIGINT";
  a.Close();
  EXPECT_TRUE(StillRunningAfter(300ms)) << "one connection is still open";
  b.Close();
  ExpectTerminated(3s);
}

TEST_F(LifecycleTest, SigintWithoutConnectionsWaitsForTheNextSignal) {
  LAUNCH();
  p_->Signal(SIGINT);
  EXPECT_TRUE(ListenerClosed());
  EXPECT_TRUE(StillRunningAfter(500ms));
  p_->Signal(SIGINT);
  ExpectTerminated(2s);
}

TEST_F(LifecycleTest, SecondSignalEndsDrainingWithConnectionsOpen) {
  for (int second : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(second);
    LAUNCH();
    HandledConn c(addr_, Bridge());
    ASSERT_TRUE(c.Ok());
    p_->Signal(SIGINT);
    EXPECT_TRUE(ListenerClosed());
    EXPECT_TRUE(StillRunningAfter(200ms));
    p_->Signal(second);
    ExpectTerminated(2s);
  }
}

TEST_F(LifecycleTest, StdinCloseEndsWhenWatched) {
  SpawnOptions o;
  o.env["TOR_PT_EXIT_ON_STDIN_CLOSE"] = "1";
  LAUNCH(o);
  HandledConn c(addr_, Bridge());
  ASSERT_TRUE(c.Ok());
  // Text on stdin is read and ignored.
  ASSERT_TRUE(p_->WriteStdin("SIGTERM\nanything at all\n"));
  EXPECT_TRUE(StillRunningAfter(300ms));
  p_->CloseStdin();
  ExpectTerminated(2s);
  EXPECT_NE(Log().find("[NOTICE]: Stdin is closed or unreadable: end of file (Tor closed it)\n"),
            std::string::npos)
      << Log();
}

TEST_F(LifecycleTest, StdinIsIgnoredUnlessTheValueIsExactlyOne) {
  for (const char* v : {"0", "true", ""}) {
    SCOPED_TRACE(v);
    SpawnOptions o;
    if (*v != '\0') o.env["TOR_PT_EXIT_ON_STDIN_CLOSE"] = v;
    LAUNCH(o);
    p_->CloseStdin();
    EXPECT_TRUE(StillRunningAfter(400ms));
    EXPECT_EQ(Log().find("Stdin is closed"), std::string::npos);
    p_->Signal(SIGTERM);
    ExpectTerminated(2s);
  }
}

TEST_F(LifecycleTest, StdinAtItsEndOrClosedFromTheStart) {
  // The watcher sees the end at once, usually before the log is set up, so
  // its notice is not expected; start-up still completes, and the process
  // ends as soon as it begins to wait.
  for (auto mode : {SpawnOptions::Stdin::kDevNull, SpawnOptions::Stdin::kClosed}) {
    SpawnOptions o;
    o.stdin_mode = mode;
    o.env["TOR_PT_EXIT_ON_STDIN_CLOSE"] = "1";
    auto names = ClientTransports();
    ASSERT_TRUE(names) << "the program registers no transport";
    state_ = dir_.Join("pt_state/");
    o.args = {"-enableLogging"};
    o.env["TOR_PT_MANAGED_TRANSPORT_VER"] = "1";
    o.env["TOR_PT_CLIENT_TRANSPORTS"] = *names;
    o.env["TOR_PT_STATE_LOCATION"] = state_;
    p_ = std::make_unique<Process>(o);
    auto st = p_->Wait(5s);
    ASSERT_TRUE(st.has_value()) << p_->Describe();
    EXPECT_EQ(*st, 0) << p_->Describe();
    EXPECT_TRUE(p_->Stdout().ends_with("CMETHODS DONE\n")) << p_->Describe();
    EXPECT_TRUE(SplitLines(Log()).back().ends_with("vesperproxy - terminated")) << Log();
  }
}

TEST_F(LifecycleTest, ParentDeathEndsTheProgram) {
  SpawnOptions o;
  o.via_intermediate_parent = true;
  LAUNCH(o);
  HandledConn c(addr_, Bridge());
  ASSERT_TRUE(c.Ok());
  pid_t parent = p_->ParentPid();
  p_->KillParent();
  ExpectTerminated(3s);
  EXPECT_NE(Log().find("[NOTICE]: Parent pid changed: " + std::to_string(::getpid()) + " (was " +
                       std::to_string(parent) + ")\n"),
            std::string::npos)
      << Log();
}

}  // namespace
}  // namespace vp::vesperproxy
