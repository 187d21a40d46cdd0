// The built program driven as Tor drives it, with TOR_PT_PROXY set: the
// status lines of the proxy check, and brume connections from a client-mode
// process through real proxy daemons to a server-mode process (the bridge),
// whose ORPort is an echo server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "proxy/harness.h"
#include "support/pt.h"

namespace vp::vesperproxy {
namespace {

using namespace vp::testing;

// The bridge: brume in server mode on a fresh loopback port.
PtProcess StartBridge(const ScratchDir& dir, const std::string& orport) {
  return StartBridge(dir, "brume", {{"TOR_PT_ORPORT", orport}});
}

// A client-mode process with TOR_PT_PROXY set (when not empty), in a state
// directory of its own.
PtProcess StartProxiedClient(const ScratchDir& dir, const std::string& proxy) {
  static int n = 0;
  std::map<std::string, std::string> env = {{"TOR_PT_CLIENT_TRANSPORTS", "brume"}};
  if (!proxy.empty()) env["TOR_PT_PROXY"] = proxy;
  return StartPt(dir, "client" + std::to_string(++n), env, "CMETHODS DONE\n");
}

// The client's announced SOCKS port after the expected set-up lines.
std::string ClientListener(const PtProcess& p) {
  const auto& lines = p.lines;
  EXPECT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  if (lines.size() != 4) return "";
  EXPECT_EQ(lines[0], "VERSION 1");
  EXPECT_EQ(lines[1], "PROXY DONE");
  EXPECT_TRUE(lines[2].starts_with("CMETHOD brume socks5 127.0.0.1:")) << lines[2];
  EXPECT_EQ(lines[3], "CMETHODS DONE");
  return p.AddrOf("CMETHOD", "brume");
}

// Bytes both ways through the tunnel: what goes out comes back from the
// bridge's echoing ORPort.
void ExpectEcho(Sock& s) {
  std::string msg(20000, '\0');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 7 + 1);
  ASSERT_TRUE(s.Send(msg));
  auto back = s.Recv(msg.size());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::string(back->begin(), back->end()), msg);
}

class ProxyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = StartBridge(dir_, echo_.Addr());
    bridge_addr_ = bridge_.AddrOf("SMETHOD", "brume");
    ASSERT_FALSE(bridge_addr_.empty()) << "the bridge did not start";
  }

  // A client with this proxy carries a connection to the bridge both ways.
  void ExpectTunnel(const std::string& proxy) {
    SCOPED_TRACE(proxy);
    auto client = StartProxiedClient(dir_, proxy);
    std::string listener = ClientListener(client);
    ASSERT_FALSE(listener.empty());
    auto c = Socks5Connect(listener, bridge_addr_);
    ASSERT_EQ(c.reply, 0);
    ExpectEcho(c.sock);
  }

  // The SOCKS reply Tor gets for a connection to target through this proxy;
  // the client's log goes to *log when asked.
  int ReplyFor(const std::string& proxy, const std::string& target, std::string* log = nullptr) {
    auto client = StartProxiedClient(dir_, proxy);
    std::string listener = ClientListener(client);
    int code = listener.empty() ? -1 : Socks5Connect(listener, target).reply;
    if (log) *log = client.Log();
    return code;
  }

  ScratchDir dir_;
  EchoService echo_;
  PtProcess bridge_;
  std::string bridge_addr_;
};

uint16_t PortOf(const std::string& addr) {
  return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

TEST_F(ProxyE2E, ThroughTinyproxy) {
  auto a = StartTinyproxy(dir_, "open", {PortOf(bridge_addr_)});
  START_OR_SKIP(a);
  auto b = StartTinyproxy(dir_, "auth", {PortOf(bridge_addr_)}, "tor s3cret");
  START_OR_SKIP(b);
  ExpectTunnel("http://" + a.Addr());
  ExpectTunnel("http://tor:s3cret@" + b.Addr());
  // A 407 answer: Tor is told of a general failure, and the log says why
  // without naming the bridge.
  std::string log;
  EXPECT_EQ(ReplyFor("http://" + b.Addr(), bridge_addr_, &log), 1);
  EXPECT_NE(log.find("[ERROR]: brume([scrubbed]:" + std::to_string(PortOf(bridge_addr_)) +
                     ") - outgoing connection failed: proxy error: 407 Proxy Authentication "
                     "Required"),
            std::string::npos)
      << log;
}

TEST_F(ProxyE2E, ThroughMicrosocks) {
  auto a = StartMicrosocks(dir_, "ms-open");
  START_OR_SKIP(a);
  auto b = StartMicrosocks(dir_, "ms-auth", "tor", "s3cret");
  START_OR_SKIP(b);
  ExpectTunnel("socks5://" + a.Addr());
  ExpectTunnel("socks5://tor:s3cret@" + b.Addr());
  EXPECT_EQ(ReplyFor("socks5://tor:wrong@" + b.Addr(), bridge_addr_), 1);
}

TEST_F(ProxyE2E, ThroughDanted) {
  auto d = StartDanted(dir_);
  START_OR_SKIP(d);
  ExpectTunnel("socks4a://" + d.Addr());
  ExpectTunnel("socks4a://tor@" + d.Addr());
  ExpectTunnel("socks5://" + d.Addr());
}

// What Tor is told when the proxy refuses the connection or cannot reach the
// bridge: the proxy's own answers are general failures, while a proxy that
// cannot be reached at all keeps the system's cause.
TEST_F(ProxyE2E, ReplyCodes) {
  ClosedPort closed_port, no_proxy[3];
  const std::string closed = closed_port.Addr();
  // tinyproxy lets CONNECT go to the closed port only.
  auto t = StartTinyproxy(dir_, "tp", {PortOf(closed)});
  START_OR_SKIP(t);
  auto d = StartDanted(dir_);
  START_OR_SKIP(d);
  std::string http = "http://" + t.Addr();
  std::string socks4 = "socks4a://" + d.Addr();
  std::string socks5 = "socks5://" + d.Addr();
  struct Case {
    std::string proxy, target;
    int reply;
  };
  const std::vector<Case> cases = {
      {http, bridge_addr_, 1},                              // 403: the port is not allowed
      {http, closed, 1},                                    // 500: the proxy cannot connect
      {socks4, closed, 1},                                  // rejected or failed
      {socks5, closed, 1},                                  // the proxy reports connection refused
      {"socks5://" + no_proxy[0].Addr(), bridge_addr_, 5},  // no proxy there
      {"http://" + no_proxy[1].Addr(), bridge_addr_, 5},
      {"socks4a://" + no_proxy[2].Addr(), "[2001:db8::1]:443", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplyFor(c.proxy, c.target), c.reply) << c.proxy << " to " << c.target;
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
  EXPECT_EQ(ReplyFor(proxy, "x\r\n\r\nGET /x HTTP/1.1\r\nHost: y\r\n:443", &log), 1);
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
    std::string value, proxy_error;  // proxyError empty: none expected
    std::string logged;              // the fatal message in the log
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
  ScratchDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string state = dir.Join("s" + std::to_string(++n));
    SpawnOptions o;
    o.args = {"-enableLogging", "-logLevel", "INFO"};
    o.env = {{"TOR_PT_MANAGED_TRANSPORT_VER", "1"},
             {"TOR_PT_STATE_LOCATION", state},
             {"TOR_PT_CLIENT_TRANSPORTS", "brume"},
             {"TOR_PT_PROXY", c.value}};
    Process p(o);
    EXPECT_EQ(p.Wait(10s), 1) << p.Describe();
    p.WaitOutputClosed(5s);
    std::vector<std::string> want = {"VERSION 1"};
    if (!c.proxy_error.empty()) want.push_back("PROXY-ERROR " + c.proxy_error);
    EXPECT_EQ(SplitLines(p.Stdout()), want);
    std::string log = ReadWholeFile(state + "/vesperproxy.log").value_or("");
    std::string msg = c.proxy_error.empty() ? c.logged : c.proxy_error;
    EXPECT_NE(log.find(msg), std::string::npos) << log;
  }
}

TEST(ProxyE2EValidation, AcceptedOrAbsent) {
  ScratchDir dir;
  // Accepted: PROXY DONE comes after VERSION 1 and before any CMETHOD line,
  // even for a transport that cannot be used.
  auto p = StartPt(
      dir, "a",
      {{"TOR_PT_CLIENT_TRANSPORTS", "bogus,brume"}, {"TOR_PT_PROXY", "socks5://127.0.0.1:1080"}},
      "CMETHODS DONE\n");
  auto lines = p.lines;
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "VERSION 1");
  EXPECT_EQ(lines[1], "PROXY DONE");
  EXPECT_EQ(lines[2], "CMETHOD-ERROR bogus no such transport is supported");
  EXPECT_TRUE(lines[3].starts_with("CMETHOD brume socks5 127.0.0.1:"));
  EXPECT_EQ(lines[4], "CMETHODS DONE");

  // Empty: nothing about a proxy at all.
  auto q = StartPt(dir, "b", {{"TOR_PT_CLIENT_TRANSPORTS", "brume"}, {"TOR_PT_PROXY", ""}},
                   "CMETHODS DONE\n");
  lines = q.lines;
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "VERSION 1");
  EXPECT_TRUE(lines[1].starts_with("CMETHOD brume socks5 127.0.0.1:"));
}

}  // namespace
}  // namespace vp::vesperproxy
