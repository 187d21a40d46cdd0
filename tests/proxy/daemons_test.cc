// The dialers against real proxy daemons from the distribution, started on
// loopback with configurations written to a temporary directory: tinyproxy
// (HTTP CONNECT, with and without Basic authentication), microsocks (SOCKS5,
// with and without username/password) and danted (SOCKS4 and SOCKS5).
#include <gtest/gtest.h>

#include "net/dialer.h"
#include "proxy/dialer.h"
#include "proxy/harness.h"
#include "pt/proxy_uri.h"
#include "support/run.h"

namespace vp::proxy {
namespace {

namespace asio = boost::asio;
using vp::testing::ClosedPort;
using vp::testing::EchoService;
using vp::testing::RunCo;
using vp::testing::ScratchDir;
using vp::testing::StartDanted;
using vp::testing::StartMicrosocks;
using vp::testing::StartTinyproxy;

// Dials target through the proxy named by uri and checks that bytes go both
// ways. Empty on success, else the dial's error message.
std::string RoundTrip(const std::string& uri, const std::string& target) {
  auto parsed = pt::ParseProxyUri(uri);
  if (!parsed) return "bad URI: " + parsed.error().Message();
  return RunCo(
      [](pt::ProxyUri u, std::string target) -> asio::awaitable<std::string> {
        auto dial = NewDialer(u, net::DirectDialer());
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

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(ProxyDaemons, TinyproxyConnect) {
  ScratchDir dir;
  EchoService echo;
  ClosedPort closed_port, not_allowed;
  const uint16_t closed = closed_port.Port();
  auto tp = StartTinyproxy(dir, "open", {echo.Port(), closed}, "");
  START_OR_SKIP(tp);
  std::string proxy = "127.0.0.1:" + std::to_string(tp.port);
  EXPECT_EQ(RoundTrip("http://" + proxy, echo.Addr()), "");
  // Credentials the proxy does not ask for are harmless.
  EXPECT_EQ(RoundTrip("http://someone:secret@" + proxy, echo.Addr()), "");
  // The proxy cannot reach the target, or may not go there.
  EXPECT_EQ(RoundTrip("http://" + proxy, "127.0.0.1:" + std::to_string(closed)),
            "proxy error: 500 Unable to connect");
  EXPECT_EQ(RoundTrip("http://" + proxy, not_allowed.Addr()), "proxy error: 403 Access violation");
}

TEST(ProxyDaemons, TinyproxyBasicAuth) {
  ScratchDir dir;
  EchoService echo;
  auto tp = StartTinyproxy(dir, "auth", {echo.Port()}, "alice s3cr3t");
  START_OR_SKIP(tp);
  std::string proxy = "127.0.0.1:" + std::to_string(tp.port);
  EXPECT_EQ(RoundTrip("http://alice:s3cr3t@" + proxy, echo.Addr()), "");
  EXPECT_EQ(RoundTrip("http://" + proxy, echo.Addr()),
            "proxy error: 407 Proxy Authentication Required");
  // tinyproxy answers wrong credentials with a 401 of its own.
  EXPECT_EQ(RoundTrip("http://alice:wrong@" + proxy, echo.Addr()), "proxy error: 401 Unauthorized");
}

TEST(ProxyDaemons, MicrosocksSocks5) {
  ScratchDir dir;
  EchoService echo;
  auto ms = StartMicrosocks(dir, "microsocks");
  START_OR_SKIP(ms);
  std::string proxy = "127.0.0.1:" + std::to_string(ms.port);
  EXPECT_EQ(RoundTrip("socks5://" + proxy, echo.Addr()), "");
  ClosedPort closed;
  std::string refused = RoundTrip("socks5://" + proxy, closed.Addr());
  EXPECT_TRUE(EndsWith(refused, ": connection refused")) << refused;
}

TEST(ProxyDaemons, MicrosocksSocks5WithPassword) {
  ScratchDir dir;
  EchoService echo;
  auto ms = StartMicrosocks(dir, "microsocks", "bob", "hunter2");
  START_OR_SKIP(ms);
  std::string proxy = "127.0.0.1:" + std::to_string(ms.port);
  EXPECT_EQ(RoundTrip("socks5://bob:hunter2@" + proxy, echo.Addr()), "");
  std::string wrong = RoundTrip("socks5://bob:hunter3@" + proxy, echo.Addr());
  EXPECT_TRUE(EndsWith(wrong, ": username/password authentication failed")) << wrong;
  std::string none = RoundTrip("socks5://" + proxy, echo.Addr());
  EXPECT_TRUE(EndsWith(none, ": no acceptable authentication methods")) << none;
}

TEST(ProxyDaemons, DantedSocks4AndSocks5) {
  ScratchDir dir;
  EchoService echo;
  auto dd = StartDanted(dir);
  START_OR_SKIP(dd);
  std::string proxy = "127.0.0.1:" + std::to_string(dd.port);
  ClosedPort closed_port;
  const std::string closed = closed_port.Addr();
  EXPECT_EQ(RoundTrip("socks4a://" + proxy, echo.Addr()), "");
  EXPECT_EQ(RoundTrip("socks4a://tor@" + proxy, echo.Addr()), "");
  EXPECT_EQ(RoundTrip("socks4a://" + proxy, closed), "proxy error: request rejected or failed");
  EXPECT_EQ(RoundTrip("socks5://" + proxy, echo.Addr()), "");
  std::string refused = RoundTrip("socks5://" + proxy, closed);
  EXPECT_TRUE(EndsWith(refused, ": connection refused")) << refused;
}

}  // namespace
}  // namespace vp::proxy
