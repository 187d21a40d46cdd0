// The built program driven as Tor drives it, with TOR_PT_PROXY set: the
// status lines of the proxy check, and brume connections from a client-mode
// process through real proxy daemons to a server-mode process (the bridge),
// whose ORPort is an echo server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "proxy/harness.h"

namespace vp::vesperproxy {
namespace {

using vp::testing::Daemon;
using vp::testing::EchoServer;
using vp::testing::FreePort;
using vp::testing::PtProcess;
using vp::testing::ReadFile;
using vp::testing::TempDir;

const std::vector<std::string> kProgram = {VESPERPROXY_BIN, "-enableLogging", "-logLevel", "INFO"};

// The bridge: brume in server mode on a fresh loopback port.
struct Bridge {
  std::unique_ptr<PtProcess> proc;
  std::string addr;
};

Bridge startBridge(const TempDir& dir, const std::string& orport) {
  Bridge b;
  std::string bind = "127.0.0.1:" + std::to_string(FreePort());
  b.proc = std::make_unique<PtProcess>(
      kProgram,
      std::vector<std::string>{
          "TOR_PT_MANAGED_TRANSPORT_VER=1", "TOR_PT_STATE_LOCATION=" + dir.Path() + "/bridge",
          "TOR_PT_SERVER_TRANSPORTS=brume", "TOR_PT_SERVER_BINDADDR=brume-" + bind,
          "TOR_PT_ORPORT=" + orport, "TOR_PT_EXIT_ON_STDIN_CLOSE=1"});
  auto lines = b.proc->ReadUntil("SMETHODS DONE");
  for (const auto& l : lines) {
    if (l.starts_with("SMETHOD brume ")) b.addr = l.substr(14, l.find(' ', 14) - 14);
  }
  return b;
}

// The client's state directory (with its log) goes to *state when asked.
std::unique_ptr<PtProcess> startClient(const TempDir& dir, const std::string& proxy,
                                       std::string* state = nullptr) {
  static int n = 0;
  std::string stateDir = dir.Path() + "/client" + std::to_string(++n);
  if (state) *state = stateDir;
  std::vector<std::string> env = {"TOR_PT_MANAGED_TRANSPORT_VER=1",
                                  "TOR_PT_STATE_LOCATION=" + stateDir,
                                  "TOR_PT_CLIENT_TRANSPORTS=brume", "TOR_PT_EXIT_ON_STDIN_CLOSE=1"};
  if (!proxy.empty()) env.push_back("TOR_PT_PROXY=" + proxy);
  return std::make_unique<PtProcess>(kProgram, env);
}

// The client's announced SOCKS port after the expected set-up lines.
std::string clientListener(PtProcess& p) {
  auto lines = p.ReadUntil("CMETHODS DONE");
  EXPECT_EQ(lines.size(), 4u);
  if (lines.size() != 4) return "";
  EXPECT_EQ(lines[0], "VERSION 1");
  EXPECT_EQ(lines[1], "PROXY DONE");
  EXPECT_TRUE(lines[2].starts_with("CMETHOD brume socks5 127.0.0.1:")) << lines[2];
  EXPECT_EQ(lines[3], "CMETHODS DONE");
  return lines[2].substr(std::string("CMETHOD brume socks5 ").size());
}

// Tor's side of one connection: a SOCKS5 CONNECT to target on the client's
// listener. The reply code, or -1 when the exchange broke; on success the
// socket stays open in *fd.
int torConnect(const std::string& listener, const std::string& target, int* fd) {
  auto colon = listener.rfind(':');
  int s = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(listener.substr(colon + 1))));
  inet_pton(AF_INET, listener.substr(0, colon).c_str(), &sa.sin_addr);
  auto fail = [&] {
    close(s);
    return -1;
  };
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail();
  uint8_t hello[] = {5, 1, 0};
  if (write(s, hello, 3) != 3) return fail();
  uint8_t choice[2];
  if (recv(s, choice, 2, MSG_WAITALL) != 2 || choice[1] != 0) return fail();
  auto tc = target.rfind(':');
  std::string host = target.substr(0, tc);
  uint16_t port = htons(static_cast<uint16_t>(std::stoi(target.substr(tc + 1))));
  std::vector<uint8_t> req = {5, 1, 0};
  if (host.starts_with("[")) {
    in6_addr ip6{};
    inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &ip6);
    req.push_back(4);
    req.insert(req.end(), ip6.s6_addr, ip6.s6_addr + 16);
  } else if (in_addr ip{}; inet_pton(AF_INET, host.c_str(), &ip) == 1) {
    req.push_back(1);
    auto* b = reinterpret_cast<const uint8_t*>(&ip);
    req.insert(req.end(), b, b + 4);
  } else {
    req.push_back(3);
    req.push_back(static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  auto* pb = reinterpret_cast<const uint8_t*>(&port);
  req.insert(req.end(), pb, pb + 2);
  if (write(s, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return fail();
  uint8_t reply[10];
  if (recv(s, reply, 10, MSG_WAITALL) != 10) return fail();
  if (reply[1] != 0) {
    close(s);
    return reply[1];
  }
  *fd = s;
  return 0;
}

// Bytes both ways through the tunnel: what goes out comes back from the
// bridge's echoing ORPort.
void expectEcho(int fd) {
  std::string msg(20000, '\0');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 7 + 1);
  ASSERT_EQ(write(fd, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
  std::string back(msg.size(), '\0');
  ASSERT_EQ(recv(fd, back.data(), back.size(), MSG_WAITALL), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, msg);
}

class ProxyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = startBridge(dir_, echo_.Addr());
    ASSERT_FALSE(bridge_.addr.empty()) << "the bridge did not start";
  }

  // A client with this proxy carries a connection to the bridge both ways.
  void expectTunnel(const std::string& proxy) {
    SCOPED_TRACE(proxy);
    auto client = startClient(dir_, proxy);
    std::string listener = clientListener(*client);
    ASSERT_FALSE(listener.empty());
    int fd = -1;
    ASSERT_EQ(torConnect(listener, bridge_.addr, &fd), 0);
    expectEcho(fd);
    close(fd);
  }

  // The SOCKS reply Tor gets for a connection to target through this proxy;
  // the client's log goes to *log when asked.
  int replyFor(const std::string& proxy, const std::string& target, std::string* log = nullptr) {
    std::string state;
    auto client = startClient(dir_, proxy, &state);
    struct ReadLog {
      std::string path, *out;
      ~ReadLog() {
        if (out) *out = ReadFile(path);
      }
    } readLog{state + "/vesperproxy.log", log};
    std::string listener = clientListener(*client);
    if (listener.empty()) return -1;
    int fd = -1;
    int code = torConnect(listener, target, &fd);
    if (code == 0) close(fd);
    return code;
  }

  TempDir dir_;
  EchoServer echo_;
  Bridge bridge_;
};

#define START_OR_SKIP(d, why)                                                    \
  do {                                                                           \
    if (!(d)) {                                                                  \
      if ((why).find("not installed") != std::string::npos) GTEST_SKIP() << why; \
      FAIL() << why;                                                             \
    }                                                                            \
  } while (0)

std::unique_ptr<Daemon> tinyproxy(const TempDir& dir, uint16_t port, const std::string& name,
                                  uint16_t connectPort, const std::string& auth, std::string* why) {
  std::string conf = "Port " + std::to_string(port) +
                     "\nListen 127.0.0.1\nTimeout 10\nAllow 127.0.0.1\nConnectPort " +
                     std::to_string(connectPort) + "\n";
  if (!auth.empty()) conf += "BasicAuth " + auth + "\n";
  return Daemon::Start({"tinyproxy", "-d", "-c", dir.Write(name + ".conf", conf)}, port,
                       dir.Path() + "/" + name + ".log", why);
}

uint16_t portOf(const std::string& addr) {
  return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

TEST_F(ProxyE2E, ThroughTinyproxy) {
  std::string why;
  uint16_t open = FreePort(), locked = FreePort();
  auto a = tinyproxy(dir_, open, "open", portOf(bridge_.addr), "", &why);
  START_OR_SKIP(a, why);
  auto b = tinyproxy(dir_, locked, "auth", portOf(bridge_.addr), "tor s3cret", &why);
  START_OR_SKIP(b, why);
  expectTunnel("http://127.0.0.1:" + std::to_string(open));
  expectTunnel("http://tor:s3cret@127.0.0.1:" + std::to_string(locked));
  // A 407 answer: Tor is told of a general failure, and the log says why
  // without naming the bridge.
  std::string log;
  EXPECT_EQ(replyFor("http://127.0.0.1:" + std::to_string(locked), bridge_.addr, &log), 1);
  EXPECT_NE(log.find("[ERROR]: brume([scrubbed]:" + std::to_string(portOf(bridge_.addr)) +
                     ") - outgoing connection failed: proxy error: 407 Proxy Authentication "
                     "Required"),
            std::string::npos)
      << log;
}

TEST_F(ProxyE2E, ThroughMicrosocks) {
  std::string why;
  uint16_t open = FreePort(), locked = FreePort();
  auto a = Daemon::Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(open)}, open,
                         dir_.Path() + "/ms-open.log", &why);
  START_OR_SKIP(a, why);
  auto b = Daemon::Start(
      {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(locked), "-u", "tor", "-P", "s3cret"},
      locked, dir_.Path() + "/ms-auth.log", &why);
  START_OR_SKIP(b, why);
  expectTunnel("socks5://127.0.0.1:" + std::to_string(open));
  expectTunnel("socks5://tor:s3cret@127.0.0.1:" + std::to_string(locked));
  EXPECT_EQ(replyFor("socks5://tor:wrong@127.0.0.1:" + std::to_string(locked), bridge_.addr), 1);
}

std::unique_ptr<Daemon> danted(const TempDir& dir, uint16_t port, std::string* why) {
  std::string conf = "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                     "\n" +
                     R"(external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {
  from: 127.0.0.0/8 to: 0.0.0.0/0
}
socks pass {
  from: 127.0.0.0/8 to: 0.0.0.0/0
  command: connect
  protocol: tcp
}
)";
  return Daemon::Start({"danted", "-f", dir.Write("danted.conf", conf), "-N", "1"}, port,
                       dir.Path() + "/danted.log", why);
}

TEST_F(ProxyE2E, ThroughDanted) {
  std::string why;
  uint16_t port = FreePort();
  auto d = danted(dir_, port, &why);
  START_OR_SKIP(d, why);
  expectTunnel("socks4a://127.0.0.1:" + std::to_string(port));
  expectTunnel("socks4a://tor@127.0.0.1:" + std::to_string(port));
  expectTunnel("socks5://127.0.0.1:" + std::to_string(port));
}

// What Tor is told when the proxy refuses the connection or cannot reach the
// bridge: the proxy's own answers are general failures, while a proxy that
// cannot be reached at all keeps the system's cause.
TEST_F(ProxyE2E, ReplyCodes) {
  std::string why;
  std::string closed = "127.0.0.1:" + std::to_string(FreePort());
  uint16_t tp = FreePort(), dp = FreePort();
  // tinyproxy lets CONNECT go to the closed port only.
  auto t = tinyproxy(dir_, tp, "tp", portOf(closed), "", &why);
  START_OR_SKIP(t, why);
  auto d = danted(dir_, dp, &why);
  START_OR_SKIP(d, why);
  std::string http = "http://127.0.0.1:" + std::to_string(tp);
  std::string socks4 = "socks4a://127.0.0.1:" + std::to_string(dp);
  std::string socks5 = "socks5://127.0.0.1:" + std::to_string(dp);
  struct Case {
    std::string proxy, target;
    int reply;
  };
  const std::vector<Case> cases = {
      {http, bridge_.addr, 1},  // 403: the port is not allowed
      {http, closed, 1},        // 500: the proxy cannot connect
      {socks4, closed, 1},      // rejected or failed
      {socks5, closed, 1},      // the proxy reports connection refused
      {"socks5://127.0.0.1:" + std::to_string(FreePort()), bridge_.addr, 5},  // no proxy there
      {"http://127.0.0.1:" + std::to_string(FreePort()), bridge_.addr, 5},
      {"socks4a://127.0.0.1:" + std::to_string(FreePort()), "[2001:db8::1]:443", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replyFor(c.proxy, c.target), c.reply) << c.proxy << " to " << c.target;
  }
}

// A target from Tor's SOCKS request that is not an authority never reaches
// the request line: the connection is refused before the proxy is contacted.
TEST_F(ProxyE2E, TargetThatWouldRewriteTheRequest) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(l, 4), 0);
  socklen_t len = sizeof sa;
  getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  std::string log;
  EXPECT_EQ(replyFor(proxy, "x\r\n\r\nGET /x HTTP/1.1\r\nHost: y\r\n:443", &log), 1);
  EXPECT_LT(accept(l, nullptr, nullptr), 0);  // nothing ever connected to the proxy
  close(l);
  EXPECT_NE(log.find("outgoing connection failed: invalid CONNECT target [scrubbed]\n"),
            std::string::npos)
      << log;
}

// Refused TOR_PT_PROXY values: the form check writes nothing about the
// proxy; the later check writes one PROXY-ERROR line. Either ends the
// process with status 1 before any listener is announced.
TEST(ProxyE2EValidation, RefusedValues) {
  struct Case {
    std::string value, proxyError;  // proxyError empty: none expected
    std::string logged;             // the fatal message in the log
  };
  const std::string u256(256, 'u');
  const std::vector<Case> cases = {
      {"http://127.0.0.1", "", "address 127.0.0.1: missing port in address"},
      {"http://127.0.0.1:", "", "missing port"},
      {"http://:8080", "", "missing host"},
      {"//127.0.0.1:8080", "", "missing scheme"},
      {"http:127.0.0.1:8080", "", "missing authority"},
      {"http://a b:80", "", "leftover"},
      {"http://127.0.0.1:8080/", "proxy URI has a path defined", ""},
      {"http://127.0.0.1:8080?x=1", "proxy URI has a query defined", ""},
      {"http://127.0.0.1:8080#x", "proxy URI has a fragment defined", ""},
      {"https://127.0.0.1:8080", "proxy URI has invalid scheme: https", ""},
      {"socks5h://127.0.0.1:1080", "proxy URI has invalid scheme: socks5h", ""},
      {"socks5://u@127.0.0.1:1080", "proxy URI specified a invalid SOCKS5 password", ""},
      {"socks5://" + u256 + ":p@127.0.0.1:1080", "proxy URI specified a invalid SOCKS5 username",
       ""},
      {"socks4a://u:p@127.0.0.1:1080", "proxy URI specified SOCKS4a and a password", ""},
      {"http://proxy.example:8080",
       "proxy URI has invalid host: not an IP string: \"proxy.example\"", ""},
      {"http://127.0.0.1:70000", "proxy URI has invalid host: not a Port string: \"70000\"", ""},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string state = dir.Path() + "/s" + std::to_string(++n);
    PtProcess p(kProgram, {"TOR_PT_MANAGED_TRANSPORT_VER=1", "TOR_PT_STATE_LOCATION=" + state,
                           "TOR_PT_CLIENT_TRANSPORTS=brume", "TOR_PT_PROXY=" + c.value});
    std::vector<std::string> lines;
    while (auto l = p.ReadLine()) lines.push_back(*l);
    std::vector<std::string> want = {"VERSION 1"};
    if (!c.proxyError.empty()) want.push_back("PROXY-ERROR " + c.proxyError);
    EXPECT_EQ(lines, want);
    EXPECT_EQ(p.Wait(), 1);
    std::string log = ReadFile(state + "/vesperproxy.log");
    std::string msg = c.proxyError.empty() ? c.logged : c.proxyError;
    EXPECT_NE(log.find(msg), std::string::npos) << log;
  }
}

TEST(ProxyE2EValidation, AcceptedOrAbsent) {
  TempDir dir;
  // Accepted: PROXY DONE comes after VERSION 1 and before any CMETHOD line,
  // even for a transport that cannot be used.
  PtProcess p(kProgram,
              {"TOR_PT_MANAGED_TRANSPORT_VER=1", "TOR_PT_STATE_LOCATION=" + dir.Path() + "/a",
               "TOR_PT_CLIENT_TRANSPORTS=bogus,brume", "TOR_PT_PROXY=socks5://127.0.0.1:1080",
               "TOR_PT_EXIT_ON_STDIN_CLOSE=1"});
  auto lines = p.ReadUntil("CMETHODS DONE");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "VERSION 1");
  EXPECT_EQ(lines[1], "PROXY DONE");
  EXPECT_EQ(lines[2], "CMETHOD-ERROR bogus no such transport is supported");
  EXPECT_TRUE(lines[3].starts_with("CMETHOD brume socks5 127.0.0.1:"));
  EXPECT_EQ(lines[4], "CMETHODS DONE");

  // Empty: nothing about a proxy at all.
  PtProcess q(kProgram,
              {"TOR_PT_MANAGED_TRANSPORT_VER=1", "TOR_PT_STATE_LOCATION=" + dir.Path() + "/b",
               "TOR_PT_CLIENT_TRANSPORTS=brume", "TOR_PT_PROXY=", "TOR_PT_EXIT_ON_STDIN_CLOSE=1"});
  lines = q.ReadUntil("CMETHODS DONE");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "VERSION 1");
  EXPECT_TRUE(lines[1].starts_with("CMETHOD brume socks5 127.0.0.1:"));
}

}  // namespace
}  // namespace vp::vesperproxy
