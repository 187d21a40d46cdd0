// What the client tells Tor on its standard output besides the method
// lines: LOG lines for failed connections, scrubbed and held back while Tor
// retries, and the outbound bind address Tor names.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/pt.h"

namespace vp::e2e {
namespace {

using namespace vp::testing;

// Plays a bridge that does not speak the protocol: notes where each
// connection came from, then closes it unanswered.
class SilentCloser final : public Service {
 public:
  SilentCloser() { Start(); }
  ~SilentCloser() override { Stop(); }

  std::vector<std::string> Peers() {
    std::lock_guard lock(mu_);
    return peers_;
  }

 protected:
  void Serve(Sock& s) override {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(s.Fd(), reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      std::lock_guard lock(mu_);
      peers_.emplace_back(text);
    }
    // The service keeps its own descriptor until it stops: end the stream
    // now so that the client sees the close.
    ::shutdown(s.Fd(), SHUT_RDWR);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> peers_;
};

std::vector<std::string> LogLines(const PtProcess& p) {
  std::vector<std::string> out;
  for (auto& l : SplitLines(p.proc->Stdout())) {
    if (l.starts_with("LOG ")) out.push_back(l);
  }
  return out;
}

// 52 zero bytes: a cert of the right form for a bridge that does not exist.
const std::string kSomeCert(70, 'A');

TEST(TorMessages, ClientFailuresReachTorOncePerKind) {
  ScratchDir dir;
  SilentCloser not_a_bridge;
  auto client = StartClient(dir, "brume,vesper");
  const std::string brume = client.AddrOf("CMETHOD", "brume");
  const std::string vesper = client.AddrOf("CMETHOD", "vesper");

  // Arguments the transport refuses, twice: Tor hears of it once.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(TorSocks5Connect(brume, not_a_bridge.Addr(), "shared-secret=x").reply, 1);
  }
  // A bridge line without its cert.
  EXPECT_EQ(TorSocks5Connect(vesper, not_a_bridge.Addr(), "iat-mode=0").reply, 1);
  // Nothing listens on port 1.
  EXPECT_NE(TorSocks5Connect(brume, "127.0.0.1:1", "").reply, 0);
  // A listener that closes without answering the handshake.
  EXPECT_NE(
      TorSocks5Connect(vesper, not_a_bridge.Addr(), "cert=" + kSomeCert + ";iat-mode=0").reply, 0);

  ASSERT_TRUE(client.proc->WaitForStdout("handshake with the bridge failed", 10s))
      << client.proc->Stdout();
  const std::string port = std::to_string(not_a_bridge.Port());
  const std::vector<std::string> want = {
      "LOG SEVERITY=warning MESSAGE=\"brume([scrubbed]:" + port +
          ") - invalid bridge line arguments: unsupported argument 'shared-secret'\"",
      "LOG SEVERITY=warning MESSAGE=\"vesper([scrubbed]:" + port +
          ") - invalid bridge line arguments: missing argument 'cert'\"",
      "LOG SEVERITY=warning MESSAGE=\"vesper([scrubbed]:" + port +
          ") - the bridge line needs cert=, the 70 characters the bridge published\"",
      "LOG SEVERITY=warning MESSAGE=\"brume([scrubbed]:1) - connection to the bridge failed: "
      "dial: connect: connection refused\"",
      "LOG SEVERITY=warning MESSAGE=\"vesper([scrubbed]:" + port +
          ") - handshake with the bridge failed: the bridge closed the connection without "
          "answering the handshake: wrong cert, wrong address or not a vesper bridge\"",
  };
  EXPECT_EQ(LogLines(client), want) << client.proc->Stdout();
  EXPECT_EQ(client.proc->Stdout().find("127.0.0.1:" + port), std::string::npos);
  EXPECT_TRUE(client.proc->Running());
}

TEST(TorMessages, OutgoingConnectionsStartFromTheOutboundBindAddress) {
  ScratchDir dir;
  SilentCloser bridge;
  auto client = StartPt(dir, "client",
                        {{"TOR_PT_CLIENT_TRANSPORTS", "brume"},
                         {"TOR_PT_OUTBOUND_BIND_ADDRESS_V4", "127.0.0.2"},
                         {"TOR_PT_OUTBOUND_BIND_ADDRESS_V6", "not-an-address"}},
                        "CMETHODS DONE\n");
  // The unusable value is reported and does not stop the client.
  EXPECT_EQ(client.lines.at(1),
            "LOG SEVERITY=warning MESSAGE=\"ignoring TOR_PT_OUTBOUND_BIND_ADDRESS_V6 "
            "\\\"not-an-address\\\": not an IPv6 address; connections start from the address the "
            "system picks\"");
  const std::string socks = client.AddrOf("CMETHOD", "brume");
  for (int i = 0; i < 2; ++i) TorSocks5Connect(socks, bridge.Addr(), "");
  for (int i = 0; i < 100 && bridge.Peers().size() < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(bridge.Peers(), (std::vector<std::string>{"127.0.0.2", "127.0.0.2"}));
}

// A mistyped option key would otherwise leave the bridge running without
// the setting the operator asked for, and nobody the wiser.
TEST(TorMessages, UnknownServerOptionKeysAreReportedAndTheBridgeStarts) {
  ScratchDir dir;
  EchoService orport;
  auto bridge =
      StartBridge(dir, "vesper",
                  {{"TOR_PT_ORPORT", orport.Addr()},
                   {"TOR_PT_SERVER_TRANSPORT_OPTIONS", "vesper:iatmode=1;vesper:iat-mode=1"}});
  ASSERT_EQ(bridge.lines.size(), 4u) << bridge.proc->Stdout();
  EXPECT_EQ(bridge.lines[1],
            "LOG SEVERITY=warning MESSAGE=\"vesper - ignoring unknown ServerTransportOptions key "
            "'iatmode'\"");
  EXPECT_TRUE(bridge.lines[2].starts_with("SMETHOD vesper 127.0.0.1:")) << bridge.lines[2];
  EXPECT_NE(bridge.lines[2].find("iat-mode=1"), std::string::npos) << bridge.lines[2];
  EXPECT_TRUE(
      bridge.WaitForLog("[WARN]: vesper - ignoring unknown ServerTransportOptions key "
                        "'iatmode'"))
      << bridge.Log();
}

// The bridge's STATUS summary counts what went through it; the interval is
// shortened for the test, the first summary comes one interval in.
TEST(TorMessages, BridgeSendsStatusSummaries) {
  ScratchDir dir;
  EchoService orport;
  auto bridge = StartBridge(
      dir, "brume", {{"TOR_PT_ORPORT", orport.Addr()}, {"VESPERPROXY_STATUS_INTERVAL", "1"}});
  auto client = StartClient(dir, "brume");
  auto c =
      TorSocks5Connect(client.AddrOf("CMETHOD", "brume"), bridge.AddrOf("SMETHOD", "brume"), "");
  ASSERT_EQ(c.reply, 0);
  const std::string data(1000, 'x');
  ASSERT_TRUE(c.sock.Send(data));
  auto echoed = c.sock.Recv(data.size());
  ASSERT_TRUE(echoed);
  const std::string want =
      "STATUS TRANSPORT=brume CONNECTIONS=1 HANDSHAKES_OK=1 HANDSHAKES_FAILED=0 BYTES_IN=1000 "
      "BYTES_OUT=1000\n";
  EXPECT_TRUE(bridge.proc->WaitForStdout(want, 5s)) << bridge.proc->Stdout();
}

// Sends `request` and reads the whole answer (the endpoint closes after
// each one).
std::string HttpExchange(const std::string& addr, std::string_view request) {
  Sock s = Sock::Connect(addr);
  if (!s.Ok() || !s.Send(request)) return "";
  std::string got;
  uint8_t buf[4096];
  for (int i = 0; i < 1000; ++i) {
    ssize_t n = s.RecvSome(buf, 5s);
    if (n <= 0) break;
    got.append(reinterpret_cast<char*>(buf), size_t(n));
  }
  return got;
}

// A brume bridge in front of `orport` serving its metrics on a port of its
// own ("-metricsAddr 127.0.0.1:0"); *metrics is where, or empty when it
// never said. (The listener opens after the status lines have gone to Tor;
// its log line says where.)
PtProcess StartMetricsBridge(const ScratchDir& dir, const EchoService& orport,
                             std::string* metrics) {
  auto bridge = StartBridge(dir, "brume", {{"TOR_PT_ORPORT", orport.Addr()}},
                            {"-metricsAddr", "127.0.0.1:0"});
  const std::string port = MetricsPortOf(bridge);
  *metrics = port.empty() ? "" : "127.0.0.1:" + port;
  return bridge;
}

std::string Scrape(const std::string& addr) {
  return HttpExchange(addr, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
}

TEST(Metrics, CountersMoveAndBadRequestsGetErrors) {
  ScratchDir dir;
  EchoService orport;
  std::string metrics;
  auto bridge = StartMetricsBridge(dir, orport, &metrics);
  ASSERT_FALSE(metrics.empty()) << bridge.Log();
  auto client = StartClient(dir, "brume");

  const std::string before = Scrape(metrics);
  ASSERT_TRUE(before.starts_with("HTTP/1.1 200 OK\r\n")) << before;
  EXPECT_NE(before.find("vesperproxy_connections_total{transport=\"brume\"} 0\n"),
            std::string::npos)
      << before;

  auto c =
      TorSocks5Connect(client.AddrOf("CMETHOD", "brume"), bridge.AddrOf("SMETHOD", "brume"), "");
  ASSERT_EQ(c.reply, 0);
  const std::string data(5000, 'y');
  ASSERT_TRUE(c.sock.Send(data));
  ASSERT_TRUE(c.sock.Recv(data.size()));

  // Mid-transfer: the connection is open and its bytes are counted. The
  // relay counts a chunk once its write has returned, which may be just
  // after the echo reached us, so the scrape is repeated for a while.
  const char* const want[] = {
      "vesperproxy_connections_total{transport=\"brume\"} 1\n",
      "vesperproxy_connections_active{transport=\"brume\"} 1\n",
      "vesperproxy_handshakes_ok_total{transport=\"brume\"} 1\n",
      "vesperproxy_bytes_in_total{transport=\"brume\"} 5000\n",
      "vesperproxy_bytes_out_total{transport=\"brume\"} 5000\n",
      "vesperproxy_handshake_seconds_count{transport=\"brume\"} 1\n",
      "vesperproxy_handshake_seconds_bucket{transport=\"brume\",le=\"+Inf\"} 1\n",
      "# TYPE process_resident_memory_bytes gauge\n",
      "process_open_fds ",
      "process_cpu_seconds_total ",
      "process_start_time_seconds "};
  auto has_all = [&](const std::string& text) {
    for (const char* line : want) {
      if (text.find(line) == std::string::npos) return false;
    }
    return true;
  };
  std::string during = Scrape(metrics);
  for (int i = 0; i < 50 && !has_all(during); ++i) {
    std::this_thread::sleep_for(100ms);
    during = Scrape(metrics);
  }
  for (const char* line : want) {
    EXPECT_NE(during.find(line), std::string::npos) << line << " in\n" << during;
  }
  EXPECT_EQ(during.find("127.0.0.1"), std::string::npos) << during;

  const std::pair<std::string, std::string> bad[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /metrics HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", "HTTP/1.1 413 "},
      {"DELETE /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 "},
      {"GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 "},
  };
  for (const auto& [request, status] : bad) {
    EXPECT_TRUE(HttpExchange(metrics, request).starts_with(status)) << request.substr(0, 40);
  }

  // The endpoint still answers and the data connection still flows.
  EXPECT_TRUE(Scrape(metrics).starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(c.sock.Send(data));
  EXPECT_TRUE(c.sock.Recv(data.size()));
  EXPECT_TRUE(bridge.proc->Running());
}

// A scraper that never finishes its request is cut off (after the
// endpoint's 2 s), and others are served meanwhile.
TEST(Metrics, SlowClientIsTimedOut) {
  ScratchDir dir;
  EchoService orport;
  std::string metrics;
  auto bridge = StartMetricsBridge(dir, orport, &metrics);
  ASSERT_FALSE(metrics.empty()) << bridge.Log();
  Sock slow = Sock::Connect(metrics);
  ASSERT_TRUE(slow.Ok());
  ASSERT_TRUE(slow.Send("GET /metr"));
  EXPECT_TRUE(Scrape(metrics).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(slow.ClosedByPeer(5s));
}

// Served beyond loopback, the endpoint warns, with the address scrubbed as
// every other line about it is.
TEST(Metrics, NonLoopbackWarningScrubsTheAddress) {
  ScratchDir dir;
  EchoService orport;
  // The warning names the address as configured: port 0, any the system picks.
  const std::string port = "0";
  auto bridge = StartBridge(dir, "brume", {{"TOR_PT_ORPORT", orport.Addr()}},
                            {"-metricsAddr", "0.0.0.0:" + port});
  ASSERT_FALSE(MetricsPortOf(bridge).empty()) << bridge.Log();
  const std::string log = bridge.Log();
  EXPECT_NE(log.find("metrics served on [scrubbed]:" + port + ", which is not a loopback"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("0.0.0.0"), std::string::npos) << log;
  ASSERT_TRUE(bridge.proc->WaitForStdout("which is not a loopback address", 5s));
  EXPECT_EQ(bridge.proc->Stdout().find("0.0.0.0"), std::string::npos) << bridge.proc->Stdout();
}

// Scrapes beyond the endpoint's rate get 429 at once instead of a page, and
// the budget refills within a second.
TEST(Metrics, ScrapesBeyondTheRateAreRefused) {
  ScratchDir dir;
  EchoService orport;
  std::string metrics;
  auto bridge = StartMetricsBridge(dir, orport, &metrics);
  ASSERT_FALSE(metrics.empty()) << bridge.Log();
  int ok = 0, refused = 0;
  for (int i = 0; i < 100; ++i) {
    const std::string got = Scrape(metrics);
    if (got.starts_with("HTTP/1.1 200 OK\r\n")) ++ok;
    if (got.starts_with("HTTP/1.1 429 ")) ++refused;
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(ok + refused, 100);
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(Scrape(metrics).starts_with("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
}  // namespace vp::e2e
