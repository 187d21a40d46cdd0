// The dialers against real proxy daemons from the distribution, started on
// loopback with configurations written to a temporary directory: tinyproxy
// (HTTP CONNECT, with and without Basic authentication), microsocks (SOCKS5,
// with and without username/password) and danted (SOCKS4 and SOCKS5).
#include <gtest/gtest.h>

#include "net/tcp.h"
#include "proxy/harness.h"
#include "support/run.h"
#include "vesperproxy/pt_extras.h"

namespace vp::vesperproxy {
namespace {

namespace asio = boost::asio;
using vp::testing::Daemon;
using vp::testing::EchoService;
using vp::testing::FreePort;
using vp::testing::RunCo;
using vp::testing::TempDir;

// Dials target through the proxy named by uri and checks that bytes go both
// ways. Empty on success, else the dial's error message.
std::string roundTrip(const std::string& uri, const std::string& target) {
  auto parsed = parseProxyURI(uri);
  if (!parsed) return "bad URI: " + parsed.error().Message();
  return RunCo(
      [](ProxyURI u, std::string target) -> asio::awaitable<std::string> {
        auto dial = newProxyDialer(u, net::DirectDialer());
        if (!dial) co_return "no dialer: " + dial.error().Message();
        auto c = co_await (*dial)("tcp", target);
        if (!c) co_return c.error().Message();
        std::string msg = "through " + u.scheme + " and back";
        auto w = co_await (*c)->Write(
            std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
        if (!w) co_return "write: " + w.error().Message();
        std::vector<uint8_t> back(msg.size());
        auto r = co_await net::ReadFull(**c, back);
        (*c)->Close();
        if (!r) co_return "read: " + r.error().Message();
        if (std::string(back.begin(), back.end()) != msg) co_return "echo differs";
        co_return "";
      }(*parsed, target),
      std::chrono::seconds(10));
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

struct Running {
  std::unique_ptr<Daemon> daemon;
  uint16_t port = 0;
  std::string why;
};

// Skips the test when the program is not installed; any other failure to
// start is a test failure.
#define START_OR_SKIP(r)                                                               \
  do {                                                                                 \
    if (!(r).daemon) {                                                                 \
      if ((r).why.find("not installed") != std::string::npos) GTEST_SKIP() << (r).why; \
      FAIL() << (r).why;                                                               \
    }                                                                                  \
  } while (0)

Running startTinyproxy(const TempDir& dir, const std::string& name,
                       const std::vector<uint16_t>& connectPorts, const std::string& basicAuth) {
  Running r;
  r.port = FreePort();
  std::string conf = "Port " + std::to_string(r.port) +
                     "\nListen 127.0.0.1\nTimeout 10\nMaxClients 16\nAllow 127.0.0.1\n"
                     "LogLevel Info\n";
  for (uint16_t p : connectPorts) conf += "ConnectPort " + std::to_string(p) + "\n";
  if (!basicAuth.empty()) conf += "BasicAuth " + basicAuth + "\n";
  std::string path = dir.Write(name + ".conf", conf);
  // -d keeps it in the foreground, logging to its standard output.
  r.daemon = Daemon::Start({"tinyproxy", "-d", "-c", path}, r.port,
                           dir.Path() + "/" + name + ".log", &r.why);
  return r;
}

Running startMicrosocks(const TempDir& dir, const std::string& user, const std::string& pass) {
  Running r;
  r.port = FreePort();
  std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(r.port)};
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", pass});
  r.daemon = Daemon::Start(argv, r.port, dir.Path() + "/microsocks.log", &r.why);
  return r;
}

Running startDanted(const TempDir& dir) {
  Running r;
  r.port = FreePort();
  // Its log goes to standard error, which lands in the daemon's log file.
  std::string conf =
      "logoutput: stderr\n"
      "internal: 127.0.0.1 port = " +
      std::to_string(r.port) + "\n" +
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
  std::string path = dir.Write("danted.conf", conf);
  r.daemon =
      Daemon::Start({"danted", "-f", path, "-N", "1"}, r.port, dir.Path() + "/danted.log", &r.why);
  return r;
}

TEST(ProxyDaemons, TinyproxyConnect) {
  TempDir dir;
  EchoService echo;
  uint16_t closed = FreePort();
  auto tp = startTinyproxy(dir, "open", {echo.Port(), closed}, "");
  START_OR_SKIP(tp);
  std::string proxy = "127.0.0.1:" + std::to_string(tp.port);
  EXPECT_EQ(roundTrip("http://" + proxy, echo.Addr()), "");
  // Credentials the proxy does not ask for are harmless.
  EXPECT_EQ(roundTrip("http://someone:secret@" + proxy, echo.Addr()), "");
  // The proxy cannot reach the target, or may not go there.
  EXPECT_EQ(roundTrip("http://" + proxy, "127.0.0.1:" + std::to_string(closed)),
            "proxy error: 500 Unable to connect");
  EXPECT_EQ(roundTrip("http://" + proxy, "127.0.0.1:" + std::to_string(FreePort())),
            "proxy error: 403 Access violation");
}

TEST(ProxyDaemons, TinyproxyBasicAuth) {
  TempDir dir;
  EchoService echo;
  auto tp = startTinyproxy(dir, "auth", {echo.Port()}, "alice s3cr3t");
  START_OR_SKIP(tp);
  std::string proxy = "127.0.0.1:" + std::to_string(tp.port);
  EXPECT_EQ(roundTrip("http://alice:s3cr3t@" + proxy, echo.Addr()), "");
  EXPECT_EQ(roundTrip("http://" + proxy, echo.Addr()),
            "proxy error: 407 Proxy Authentication Required");
  // tinyproxy answers wrong credentials with a 401 of its own.
  EXPECT_EQ(roundTrip("http://alice:wrong@" + proxy, echo.Addr()), "proxy error: 401 Unauthorized");
}

TEST(ProxyDaemons, MicrosocksSocks5) {
  TempDir dir;
  EchoService echo;
  auto ms = startMicrosocks(dir, "", "");
  START_OR_SKIP(ms);
  std::string proxy = "127.0.0.1:" + std::to_string(ms.port);
  EXPECT_EQ(roundTrip("socks5://" + proxy, echo.Addr()), "");
  std::string refused = roundTrip("socks5://" + proxy, "127.0.0.1:" + std::to_string(FreePort()));
  EXPECT_TRUE(endsWith(refused, ": connection refused")) << refused;
}

TEST(ProxyDaemons, MicrosocksSocks5WithPassword) {
  TempDir dir;
  EchoService echo;
  auto ms = startMicrosocks(dir, "bob", "hunter2");
  START_OR_SKIP(ms);
  std::string proxy = "127.0.0.1:" + std::to_string(ms.port);
  EXPECT_EQ(roundTrip("socks5://bob:hunter2@" + proxy, echo.Addr()), "");
  std::string wrong = roundTrip("socks5://bob:hunter3@" + proxy, echo.Addr());
  EXPECT_TRUE(endsWith(wrong, ": username/password authentication failed")) << wrong;
  std::string none = roundTrip("socks5://" + proxy, echo.Addr());
  EXPECT_TRUE(endsWith(none, ": no acceptable authentication methods")) << none;
}

TEST(ProxyDaemons, DantedSocks4AndSocks5) {
  TempDir dir;
  EchoService echo;
  auto dd = startDanted(dir);
  START_OR_SKIP(dd);
  std::string proxy = "127.0.0.1:" + std::to_string(dd.port);
  std::string closed = "127.0.0.1:" + std::to_string(FreePort());
  EXPECT_EQ(roundTrip("socks4a://" + proxy, echo.Addr()), "");
  EXPECT_EQ(roundTrip("socks4a://tor@" + proxy, echo.Addr()), "");
  EXPECT_EQ(roundTrip("socks4a://" + proxy, closed), "proxy error: request rejected or failed");
  EXPECT_EQ(roundTrip("socks5://" + proxy, echo.Addr()), "");
  std::string refused = roundTrip("socks5://" + proxy, closed);
  EXPECT_TRUE(endsWith(refused, ": connection refused")) << refused;
}

}  // namespace
}  // namespace vp::vesperproxy
