// The built program in both modes, driven as Tor drives it: a client-mode
// process with its SOCKS5 port, brume or nimbus on loopback, a server-mode
// process, and an ORPort or Extended ORPort played by the tests.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "support/bytes.h"
#include "support/pt.h"

namespace vp::e2e {
namespace {

using namespace vp::testing;

// Sends `n` bytes through `s` while reading their echo at the same time.
bool EchoesIntact(Sock& s, size_t n, uint32_t seed) {
  auto data = SeededBytes(n, seed);
  bool sent = false;
  std::thread writer([&] { sent = s.Send(data); });
  auto got = s.Recv(n);
  writer.join();
  return sent && got && *got == data;
}

class BrumeTunnel : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

// The transports that need no arguments from the bridge line, each through
// both modes of the program.
struct PlainTransport {
  std::string name;
  size_t junk;          // bytes of garbage that make the bridge give up on a handshake at once
  std::string refusal;  // what the bridge logs when it does
};
void PrintTo(const PlainTransport& t, std::ostream* os) {
  *os << t.name;
}

// A bridge in front of an echoing ORPort and a client, both running the
// transport under test.
class PlainTunnel : public ::testing::TestWithParam<PlainTransport> {
 protected:
  void SetUp() override {
    const auto& t = GetParam();
    bridge_ = StartBridge(dir_, t.name, {{"TOR_PT_ORPORT", orport_.Addr()}});
    client_ = StartClient(dir_, t.name);
    bridge_addr_ = bridge_.AddrOf("SMETHOD", t.name);
    socks_ = client_.AddrOf("CMETHOD", t.name);
    ASSERT_FALSE(bridge_addr_.empty()) << bridge_.proc->Describe();
    ASSERT_FALSE(socks_.empty()) << client_.proc->Describe();
  }

  ScratchDir dir_;
  EchoService orport_;
  PtProcess bridge_, client_;
  std::string bridge_addr_, socks_;
};

INSTANTIATE_TEST_SUITE_P(
    Transports, PlainTunnel,
    ::testing::Values(PlainTransport{"brume", 3000, "- handshake failed: "},
                      // nimbus reads up to its padding limit before it can
                      // know a handshake is garbage.
                      PlainTransport{"nimbus", 20000,
                                     "- closed connection: failed to find peer magic value"}),
    [](const auto& info) { return info.param.name; });

TEST_P(PlainTunnel, LargeStreamsThroughAPlainORPort) {
  const auto& t = GetParam();
  EXPECT_EQ(bridge_.lines.at(0), "VERSION 1");
  EXPECT_EQ(bridge_.lines.at(1), "SMETHOD " + t.name + " " + bridge_addr_ + " ARGS:");

  // Two streams at once, each carrying tens of MB both ways at once.
  std::string nul(1, '\0');
  auto a = Socks5Connect(socks_, bridge_addr_, "k=v;x=1", nul);
  auto b = Socks5Connect(socks_, bridge_addr_);
  ASSERT_EQ(a.reply, 0);
  ASSERT_EQ(b.reply, 0);
  bool ok_b = false;
  std::thread other([&] { ok_b = EchoesIntact(b.sock, 24 << 20, 2); });
  EXPECT_TRUE(EchoesIntact(a.sock, 24 << 20, 1));
  other.join();
  EXPECT_TRUE(ok_b);
  a.sock.Close();
  b.sock.Close();
  const std::string closed = t.name +
                             "([scrubbed]:" + bridge_addr_.substr(bridge_addr_.rfind(':') + 1) +
                             ") - closed connection\n";
  EXPECT_TRUE(client_.WaitForLog(closed)) << client_.Log();
  EXPECT_TRUE(bridge_.WaitForLog(t.name + "([scrubbed]:")) << bridge_.Log();
  EXPECT_EQ(orport_.Connections(), 2);
}

TEST_F(BrumeTunnel, ExtendedORPortLearnsAddressAndTransport) {
  const std::string cookie = dir_.Join("cookie");
  FakeExtOrPort tor(cookie);
  // Unscrubbed, so that the bridge's log names the client's address.
  auto bridge = StartBridge(
      dir_, "brume",
      {{"TOR_PT_EXTENDED_SERVER_PORT", tor.Addr()}, {"TOR_PT_AUTH_COOKIE_FILE", cookie}},
      {"-unsafeLogging"});
  auto client = StartClient(dir_, "brume");
  const std::string bridge_addr = bridge.AddrOf("SMETHOD", "brume");
  const std::string socks = client.AddrOf("CMETHOD", "brume");
  ASSERT_FALSE(bridge_addr.empty() || socks.empty()) << bridge.proc->Describe();

  auto a = Socks5Connect(socks, bridge_addr);
  ASSERT_EQ(a.reply, 0);
  EXPECT_TRUE(EchoesIntact(a.sock, 4 << 20, 3));
  auto seen = tor.Seen();
  ASSERT_EQ(seen.size(), 1u);
  // USERADDR is the client's IP and port as the bridge saw them.
  EXPECT_TRUE(std::regex_match(seen[0].first, std::regex(R"(127\.0\.0\.1:[1-9][0-9]*)")))
      << seen[0].first;
  EXPECT_NE(bridge.Log().find("brume(" + seen[0].first + ") - new connection"), std::string::npos)
      << bridge.Log();
  EXPECT_EQ(seen[0].second, "brume");

  // Tor denies the next one: only that connection ends.
  tor.SetMode(FakeExtOrPort::Mode::kDeny);
  auto denied = Socks5Connect(socks, bridge_addr);
  EXPECT_EQ(denied.reply, 0);  // the client side got through to the bridge
  EXPECT_TRUE(denied.sock.ClosedByPeer());
  EXPECT_TRUE(bridge.WaitForLog(
      "failed to connect to ORPort: server returned DENY after our USERADDR and DONE"));
  EXPECT_TRUE(std::regex_search(
      bridge.Log(),
      std::regex(
          R"(\[ERROR\]: brume\(127\.0\.0\.1:[0-9]+\) - failed to connect to ORPort: server returned DENY)")))
      << bridge.Log();
  // A server hash that does not match the cookie.
  tor.SetMode(FakeExtOrPort::Mode::kWrongHash);
  auto forged = Socks5Connect(socks, bridge_addr);
  EXPECT_TRUE(forged.sock.ClosedByPeer());
  EXPECT_TRUE(bridge.WaitForLog("failed to connect to ORPort: mismatch in server hash"));

  // Tor restarts with a new cookie; the file is read again for the next one.
  tor.SetMode(FakeExtOrPort::Mode::kOkay);
  tor.NewCookie();
  auto again = Socks5Connect(socks, bridge_addr);
  ASSERT_EQ(again.reply, 0);
  EXPECT_TRUE(EchoesIntact(again.sock, 1 << 16, 4));
  EXPECT_TRUE(EchoesIntact(a.sock, 1 << 16, 5)) << "the first stream is undisturbed";
}

TEST_P(PlainTunnel, BadInputNeverDisturbsOtherConnections) {
  const auto& t = GetParam();
  auto good = Socks5Connect(socks_, bridge_addr_);
  ASSERT_EQ(good.reply, 0);

  auto junk = SeededBytes(t.junk, 9);
  junk[0] = 0x47;  // not SOCKS version 5
  auto g = Sock::Connect(socks_);
  ASSERT_TRUE(g.Send(junk));
  EXPECT_TRUE(g.ClosedByPeer());
  {
    auto half = Sock::Connect(socks_);
    ASSERT_TRUE(half.Send(std::vector<uint8_t>{5, 2, 0}));
  }  // gone mid-greeting
  auto r = Sock::Connect(bridge_addr_);
  ASSERT_TRUE(r.Send(junk));
  EXPECT_TRUE(r.ClosedByPeer());
  EXPECT_TRUE(bridge_.WaitForLog(t.refusal)) << bridge_.Log();
  EXPECT_TRUE(client_.WaitForLog(t.name + " - client failed socks handshake: "
                                          "message field 'version' was 0x47 (expected 0x05)"));

  EXPECT_TRUE(EchoesIntact(good.sock, 1 << 20, 10));
  auto next = Socks5Connect(socks_, bridge_addr_);
  ASSERT_EQ(next.reply, 0);
  EXPECT_TRUE(EchoesIntact(next.sock, 1 << 20, 11));
  EXPECT_TRUE(bridge_.proc->Running());
  EXPECT_TRUE(client_.proc->Running());
}

TEST_F(BrumeTunnel, FailuresReportedToTheSocksClient) {
  EchoService orport;
  auto client = StartClient(dir_, "brume");
  const std::string socks = client.AddrOf("CMETHOD", "brume");
  // Nothing listens on the bridge address: the dial error's reply code, and
  // the log line names the operation, never the address.
  const std::string refused = "127.0.0.1:1";  // nothing listens on port 1
  auto r = Socks5Connect(socks, refused);
  EXPECT_EQ(r.reply, 5);
  EXPECT_TRUE(client.WaitForLog("brume([scrubbed]:1) - outgoing connection failed: dial: "))
      << client.Log();
  EXPECT_EQ(client.Log().find("127.0.0.1:1:"), std::string::npos) << client.Log();
  // Arguments the transport refuses.
  auto bad = Socks5Connect(socks, orport.Addr(), "shared-secret=x", std::string(1, '\0'));
  EXPECT_EQ(bad.reply, 1);
  EXPECT_TRUE(client.WaitForLog("- invalid arguments: unsupported argument 'shared-secret'"));

  // A bridge whose ORPort refuses: unwrapped, then closed.
  auto bridge = StartBridge(dir_, "brume", {{"TOR_PT_ORPORT", refused}});
  auto c = Socks5Connect(socks, bridge.AddrOf("SMETHOD", "brume"));
  EXPECT_EQ(c.reply, 0);
  EXPECT_TRUE(c.sock.ClosedByPeer());
  EXPECT_TRUE(bridge.WaitForLog("- failed to connect to ORPort: dial: ")) << bridge.Log();
}

// ---- Status lines ----

struct PtRun {
  std::vector<std::string> lines;
  std::optional<int> status;
};
// Runs the program until it exits (`exits`) or, for a set-up that
// launched something, until its DONE line; then stops it.
PtRun RunPt(const ScratchDir& dir, std::map<std::string, std::string> env, bool exits) {
  vp::testing::SpawnOptions o;
  o.env = std::move(env);
  o.env.emplace("TOR_PT_STATE_LOCATION", dir.Join("state"));
  o.env.emplace("TOR_PT_EXIT_ON_STDIN_CLOSE", "1");
  vp::testing::Process p(o);
  PtRun r;
  if (exits) {
    r.status = p.Wait(10s);
    p.WaitOutputClosed(5s);
  } else {
    p.WaitForStdout("DONE\n", 10s);
    r.status = p.Wait(200ms);
    p.Signal(SIGTERM);
    p.Wait(5s);
    p.WaitOutputClosed(5s);
  }
  r.lines = vp::testing::SplitLines(p.Stdout());
  return r;
}

std::string Portless(std::string line) {
  return std::regex_replace(line, std::regex(R"(127\.0\.0\.1:[0-9]+)"), "127.0.0.1:PORT");
}

// A set-up's environment, the status lines it gives (ports masked) and its
// exit status (none: still running).
struct SetUpCase {
  std::map<std::string, std::string> env;
  std::vector<std::string> want;
  std::optional<int> status;
};

void ExpectSetUp(const ScratchDir& dir, const SetUpCase& c) {
  PtRun r = RunPt(dir, c.env, c.status.has_value());
  std::vector<std::string> got;
  for (auto& l : r.lines) got.push_back(Portless(l));
  EXPECT_EQ(got, c.want);
  EXPECT_EQ(r.status, c.status);
}

TEST(StatusLines, ClientSetUp) {
  ScratchDir dir;
  const SetUpCase cases[] = {
      {{{"TOR_PT_MANAGED_TRANSPORT_VER", "1"},
        {"TOR_PT_CLIENT_TRANSPORTS", "brume,bogus,,brume,*"}},
       {"VERSION 1", "CMETHOD brume socks5 127.0.0.1:PORT",
        "CMETHOD-ERROR bogus no such transport is supported",
        "CMETHOD-ERROR  no such transport is supported", "CMETHOD brume socks5 127.0.0.1:PORT",
        "CMETHOD-ERROR * no such transport is supported", "CMETHODS DONE"},
       std::nullopt},
      {{{"TOR_PT_MANAGED_TRANSPORT_VER", "1"}, {"TOR_PT_CLIENT_TRANSPORTS", "Brume"}},
       {"VERSION 1", "CMETHOD-ERROR Brume no such transport is supported", "CMETHODS DONE"},
       255},
      {{{"TOR_PT_MANAGED_TRANSPORT_VER", "2,1x"}, {"TOR_PT_CLIENT_TRANSPORTS", "brume"}},
       {"VERSION-ERROR no-version"},
       1},
      {{{"TOR_PT_CLIENT_TRANSPORTS", "brume"}},
       {"ENV-ERROR no TOR_PT_MANAGED_TRANSPORT_VER environment variable"},
       1},
  };
  for (const auto& c : cases) ExpectSetUp(dir, c);
  // Duplicates get listeners of their own.
  PtRun r = RunPt(dir, cases[0].env, false);
  ASSERT_EQ(r.lines.size(), 7u);
  EXPECT_NE(r.lines[1], r.lines[4]);
}

TEST(StatusLines, ServerSetUp) {
  ScratchDir dir;
  const std::map<std::string, std::string> base = {{"TOR_PT_MANAGED_TRANSPORT_VER", "1"},
                                                   {"TOR_PT_ORPORT", "127.0.0.1:9"}};
  auto with = [&](std::map<std::string, std::string> extra) {
    auto env = base;
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  };
  const SetUpCase cases[] = {
      {with({{"TOR_PT_SERVER_TRANSPORTS", "vesper,brume"},
             {"TOR_PT_SERVER_BINDADDR", "brume-127.0.0.1:0"}}),
       {"VERSION 1", "SMETHOD brume 127.0.0.1:PORT ARGS:", "SMETHODS DONE"},
       std::nullopt},
      {with({{"TOR_PT_SERVER_TRANSPORTS", "brume,bogus"},
             {"TOR_PT_SERVER_BINDADDR", "bogus-127.0.0.1:0,nimbus-127.0.0.1:0"}}),
       {"VERSION 1", "SMETHOD-ERROR bogus no such transport is supported", "SMETHODS DONE"},
       255},
      {with({{"TOR_PT_SERVER_TRANSPORTS", "brume"},
             {"TOR_PT_SERVER_BINDADDR", "brume-127.0.0.1:0"},
             {"TOR_PT_SERVER_TRANSPORT_OPTIONS", "brume:shared-secret=x"}}),
       {"VERSION 1", "SMETHOD-ERROR brume unsupported argument 'shared-secret'", "SMETHODS DONE"},
       255},
      {with({{"TOR_PT_SERVER_TRANSPORTS", "brume"},
             {"TOR_PT_SERVER_BINDADDR", "brume-0.0.0.0:443,brume-0.0.0.0:444"}}),
       {"VERSION 1",
        "ENV-ERROR TOR_PT_SERVER_BINDADDR: \"brume-0.0.0.0:444\": duplicate method name \"brume\""},
       1},
      {with({{"TOR_PT_SERVER_TRANSPORTS", "brume"},
             {"TOR_PT_SERVER_BINDADDR", "brume-somehost:443"}}),
       {"VERSION 1",
        "ENV-ERROR TOR_PT_SERVER_BINDADDR: \"brume-somehost:443\": not an IP string: \"somehost\""},
       1},
      {with({{"TOR_PT_SERVER_TRANSPORTS", "brume"}, {"TOR_PT_SERVER_BINDADDR", "brume"}}),
       {"VERSION 1", "ENV-ERROR TOR_PT_SERVER_BINDADDR: \"brume\": doesn't contain \"-\""},
       1},
      {with({{"TOR_PT_SERVER_TRANSPORTS", "brume"},
             {"TOR_PT_SERVER_BINDADDR", "brume-127.0.0.1:0"},
             {"TOR_PT_SERVER_TRANSPORT_OPTIONS", "vesper:iat-mode=1;"}}),
       {"VERSION 1",
        "ENV-ERROR TOR_PT_SERVER_TRANSPORT_OPTIONS: \"vesper:iat-mode=1;\": no colon in \"\""},
       1},
      {with({{"TOR_PT_SERVER_TRANSPORTS", "brume"},
             {"TOR_PT_SERVER_BINDADDR", "brume-127.0.0.1:0"},
             {"TOR_PT_EXTENDED_SERVER_PORT", "127.0.0.1:7"}}),
       {"VERSION 1",
        "ENV-ERROR need TOR_PT_AUTH_COOKIE_FILE environment variable with "
        "TOR_PT_EXTENDED_SERVER_PORT"},
       1},
      {{{"TOR_PT_MANAGED_TRANSPORT_VER", "1"},
        {"TOR_PT_SERVER_TRANSPORTS", "brume"},
        {"TOR_PT_SERVER_BINDADDR", "brume-127.0.0.1:0"}},
       {"VERSION 1",
        "ENV-ERROR need TOR_PT_ORPORT or TOR_PT_EXTENDED_SERVER_PORT environment variable"},
       1},
      {with({{"TOR_PT_SERVER_TRANSPORTS", "brume"},
             {"TOR_PT_SERVER_BINDADDR", "brume-127.0.0.1:0"},
             {"TOR_PT_ORPORT", "tor:9001"}}),
       {"VERSION 1",
        "ENV-ERROR cannot resolve TOR_PT_ORPORT \"tor:9001\": not an IP string: \"tor\""},
       1},
      {with({{"TOR_PT_SERVER_TRANSPORTS", "brume"}}),
       {"VERSION 1", "ENV-ERROR no TOR_PT_SERVER_BINDADDR environment variable"},
       1},
  };
  for (const auto& c : cases) ExpectSetUp(dir, c);

  // A transport that announces arguments: key=value pairs in key order,
  // joined by commas, after ARGS:. Listed in the bind address order.
  PtRun v = RunPt(dir,
                  with({{"TOR_PT_SERVER_TRANSPORTS", "brume,vesper"},
                        {"TOR_PT_SERVER_BINDADDR", "vesper-127.0.0.1:0,brume-127.0.0.1:0"}}),
                  false);
  ASSERT_EQ(v.lines.size(), 4u);
  EXPECT_TRUE(std::regex_match(
      Portless(v.lines[1]),
      std::regex(R"(SMETHOD vesper 127\.0\.0\.1:PORT ARGS:cert=[A-Za-z0-9+/]+,iat-mode=0)")))
      << v.lines[1];
  EXPECT_EQ(Portless(v.lines[2]), "SMETHOD brume 127.0.0.1:PORT ARGS:");
}

}  // namespace
}  // namespace vp::e2e
