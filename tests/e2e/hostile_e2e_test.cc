// Hostile peers against the built program: what an attacker can make it
// hold, block on or write into the log.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/pt.h"
#include "support/redis.h"

namespace vp::testing {
namespace {

int FdCount(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// The descriptors of a program whose set-up is over (the sandbox makes a
// pipe of its own after the status lines).
int SettledFdCount(const PtProcess& p) {
  EXPECT_TRUE(p.WaitForSetUpEnd()) << p.Log();
  return FdCount(p.proc->Pid());
}

// Sends `bytes` and then resets the connection (SO_LINGER 0).
void SendAndReset(const std::string& addr, size_t bytes) {
  Sock s = Sock::Connect(addr);
  ASSERT_TRUE(s.Ok());
  std::string junk(bytes, '\x5a');
  ASSERT_TRUE(s.Send(junk));
  linger l{1, 0};
  ASSERT_EQ(setsockopt(s.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
  s.Close();
}

// A failed handshake waits out a random delay before closing so its timing
// tells a prober nothing; a peer that has reset cannot observe that timing,
// so its descriptor must go at once rather than at the end of the delay.
TEST(HostilePeers, ResetFloodReleasesDescriptorsAtOnce) {
  ScratchDir dir;
  EchoService orport;
  auto bridge = StartBridge(dir, "vesper", {{"TOR_PT_ORPORT", orport.Addr()}});
  std::string addr = bridge.AddrOf("SMETHOD", "vesper");
  pid_t pid = bridge.proc->Pid();
  int baseline = SettledFdCount(bridge);
  ASSERT_GT(baseline, 0);

  constexpr int k_resets = 200;
  for (int i = 0; i < k_resets; ++i) SendAndReset(addr, 100);

  int last = -1;
  bool settled = PollUntil(
      [&] {
        last = FdCount(pid);
        return last <= baseline + 2;
      },
      5s);
  EXPECT_TRUE(settled) << "baseline " << baseline << ", still " << last << " after 5 s\n"
                       << bridge.Log();
}

// Whoever can put a FIFO where the cookie file should be must not be able to
// park an I/O worker in open(2) for good: the connection fails with a reason
// and, once the file is real again, connections work.
TEST(HostilePeers, CookiePathThatIsAFifoFailsTheConnectionOnly) {
  ScratchDir dir;
  const std::string cookie = dir.Join("cookie");
  FakeExtOrPort tor(cookie);
  auto bridge = StartBridge(
      dir, "brume",
      {{"TOR_PT_EXTENDED_SERVER_PORT", tor.Addr()}, {"TOR_PT_AUTH_COOKIE_FILE", cookie}});
  auto client = StartClient(dir, "brume");
  const std::string bridge_addr = bridge.AddrOf("SMETHOD", "brume");
  const std::string socks = client.AddrOf("CMETHOD", "brume");
  ASSERT_FALSE(bridge_addr.empty() || socks.empty()) << bridge.proc->Describe();

  ASSERT_EQ(unlink(cookie.c_str()), 0);
  ASSERT_EQ(mkfifo(cookie.c_str(), 0600), 0);
  // Several, so that every worker would be parked if any one could be.
  std::vector<SocksConn> refused;
  for (int i = 0; i < 8; ++i) refused.push_back(Socks5Connect(socks, bridge_addr));
  for (auto& c : refused) EXPECT_TRUE(c.sock.ClosedByPeer());
  EXPECT_TRUE(bridge.WaitForLog("error reading TOR_PT_AUTH_COOKIE_FILE")) << bridge.Log();
  EXPECT_TRUE(bridge.WaitForLog("not a regular file")) << bridge.Log();

  ASSERT_EQ(unlink(cookie.c_str()), 0);
  tor.NewCookie();
  for (int i = 0; i < 8; ++i) {
    auto ok = Socks5Connect(socks, bridge_addr);
    ASSERT_EQ(ok.reply, 0);
    ASSERT_TRUE(ok.sock.Send("ping"));
    auto echoed = ok.sock.Recv(4);
    ASSERT_TRUE(echoed.has_value()) << bridge.Log();
    EXPECT_EQ(std::string(echoed->begin(), echoed->end()), "ping");
  }
}

// Started under a descriptor limit far below what one worker per core would
// take, the bridge still serves; a flood that exhausts the rest pauses
// accepting with one log line, and accepting resumes once the flood goes.
TEST(HostilePeers, LowDescriptorLimitServesAndSaysWhenAcceptingPauses) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer's type checks open files of their own the
  // first time they meet a type, and fail when none are left.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  ScratchDir dir;
  EchoService orport;
  SpawnOptions o;
  o.nofile_limit = {{48, 48}};
  o.env = {{"TOR_PT_ORPORT", orport.Addr()},
           {"TOR_PT_SERVER_TRANSPORTS", "brume"},
           {"TOR_PT_SERVER_BINDADDR", "brume-127.0.0.1:0"}};
  auto bridge = StartPtWith(dir, "bridge", o, "SMETHODS DONE\n");
  const std::string bridge_addr = bridge.AddrOf("SMETHOD", "brume");
  ASSERT_FALSE(bridge_addr.empty()) << bridge.proc->Describe();
  auto client = StartClient(dir, "brume");
  const std::string socks = client.AddrOf("CMETHOD", "brume");

  auto echoes = [&] {
    auto c = Socks5Connect(socks, bridge_addr);
    if (c.reply != 0 || !c.sock.Send("ping")) return false;
    auto got = c.sock.Recv(4);
    return got && std::string(got->begin(), got->end()) == "ping";
  };
  ASSERT_TRUE(echoes()) << bridge.Log();

  std::vector<Sock> flood;
  for (int i = 0; i < 80 && !bridge.WaitForLog("accepting connections paused", 0ms); ++i) {
    flood.push_back(Sock::Connect(bridge_addr));
    ASSERT_TRUE(flood.back().Ok());
    usleep(5000);
  }
  EXPECT_TRUE(bridge.WaitForLog("accepting connections paused: accept: too many open files"))
      << bridge.Log();
  flood.clear();
  EXPECT_TRUE(echoes()) << bridge.Log();
  EXPECT_TRUE(bridge.WaitForLog("accepting connections again")) << bridge.Log();
  const std::string log = bridge.Log();
  size_t pauses = 0;
  for (size_t at = 0; (at = log.find("accepting connections paused", at)) != std::string::npos;
       ++at) {
    ++pauses;
  }
  EXPECT_EQ(pauses, 1u) << log;
}

// True when the peer has ended or reset the stream; false while it is open
// and quiet.
bool PeerGone(const Sock& s) {
  uint8_t b;
  ssize_t n = ::recv(s.Fd(), &b, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::max(1, std::atoi(v)) : fallback;
}

// Opens a tunnel and relays a few bytes through it; its set-up time in
// milliseconds, or -1 when it failed.
double TimedTunnel(const std::string& socks, const std::string& bridge_addr) {
  const auto t0 = std::chrono::steady_clock::now();
  auto c = Socks5Connect(socks, bridge_addr);
  if (c.reply != 0 || !c.sock.Send("ping") || !c.sock.Recv(4)) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::string Figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::ostringstream out;
  out.precision(3);
  out << "min " << ms.front() << " ms, median " << ms[ms.size() / 2] << " ms, max " << ms.back()
      << " ms";
  return out.str();
}

// Idle connections to the metrics port hold a few slots and no more: the
// rest are closed at once, so the descriptors under the bridge's limit stay
// for its tunnels, which open and relay throughout. The limit and the flood
// are VP_METRICS_FLOOD_LIMIT (512) and VP_METRICS_FLOOD (600); the set-up
// times before and during the flood are printed.
TEST(HostilePeers, MetricsFloodLeavesTheDescriptorsToTunnels) {
  const int limit = EnvInt("VP_METRICS_FLOOD_LIMIT", 512);
  const int k_flood = EnvInt("VP_METRICS_FLOOD", 600);
  ScratchDir dir;
  EchoService orport;
  SpawnOptions o;
  o.nofile_limit = {{limit, limit}};
  o.args = {"-metricsAddr", "127.0.0.1:0"};
  o.env = {{"TOR_PT_ORPORT", orport.Addr()},
           {"TOR_PT_SERVER_TRANSPORTS", "brume"},
           {"TOR_PT_SERVER_BINDADDR", "brume-127.0.0.1:0"}};
  auto bridge = StartPtWith(dir, "bridge", o, "SMETHODS DONE\n");
  const std::string bridge_addr = bridge.AddrOf("SMETHOD", "brume");
  ASSERT_FALSE(bridge_addr.empty()) << bridge.proc->Describe();
  const std::string metrics_port = MetricsPortOf(bridge);
  ASSERT_FALSE(metrics_port.empty()) << bridge.Log();
  const std::string metrics = "127.0.0.1:" + metrics_port;
  auto client = StartClient(dir, "brume");
  const std::string socks = client.AddrOf("CMETHOD", "brume");
  const pid_t pid = bridge.proc->Pid();

  constexpr int k_tunnels = 10;
  std::vector<double> before, during;
  for (int i = 0; i < k_tunnels; ++i) before.push_back(TimedTunnel(socks, bridge_addr));
  const int baseline = FdCount(pid);

  std::vector<Sock> flood;
  for (int i = 0; i < k_flood; ++i) {
    flood.push_back(Sock::Connect(metrics));
    ASSERT_TRUE(flood.back().Ok()) << i;
  }
  int gone = 0;
  EXPECT_TRUE(PollUntil(
      [&] {
        gone = 0;
        for (const auto& s : flood) gone += PeerGone(s) ? 1 : 0;
        return gone >= k_flood - 16;
      },
      5s))
      << gone << " of " << k_flood << " closed";
  EXPECT_LE(FdCount(pid), baseline + 16 + 2);

  for (int i = 0; i < k_tunnels; ++i) during.push_back(TimedTunnel(socks, bridge_addr));
  std::cout << "descriptor limit " << limit << ", " << k_flood
            << " idle metrics connections; tunnel set-up before: " << Figures(before)
            << "; during: " << Figures(during) << " (-1: failed)\n";
  for (double ms : during) EXPECT_GE(ms, 0) << bridge.Log();
  EXPECT_FALSE(bridge.WaitForLog("accepting connections paused", 0ms)) << bridge.Log();
}

// Stops reading the program's standard output and fills the pipe, through
// a description of its own so that the program's stays blocking: from now
// on every write the program makes there would block.
void HoldStdoutFull(Process& p) {
  p.PauseStdout(true);
  std::this_thread::sleep_for(100ms);  // a read under way ends
  const std::string path = "/proc/" + std::to_string(p.Pid()) + "/fd/1";
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ::fcntl(fd, F_SETPIPE_SZ, 4096);
  // A write of PIPE_BUF bytes or fewer goes whole or not at all: the last
  // bytes of room are filled one at a time.
  const std::string junk(4096, '#');
  for (size_t size : {junk.size(), size_t(1)}) {
    while (::write(fd, junk.data(), size) > 0) {
    }
    EXPECT_EQ(errno, EAGAIN);
  }
  ::close(fd);
}

// Tor reads its children's output from its own event loop, so a busy or
// stopped Tor leaves the pipe full. Neither side may stop serving then:
// the client has a LOG line to send (a failed dial), the bridge its STATUS
// lines, and tunnels keep opening and relaying for as long as the pipe
// stays full (VP_STDOUT_FULL_SECONDS, 2 by default).
TEST(HostilePeers, StdoutNobodyReadsStopsNoTunnel) {
  int seconds = 2;
  if (const char* v = std::getenv("VP_STDOUT_FULL_SECONDS")) seconds = std::max(1, std::atoi(v));
  ScratchDir dir;
  EchoService orport;
  auto bridge = StartBridge(
      dir, "brume", {{"TOR_PT_ORPORT", orport.Addr()}, {"VESPERPROXY_STATUS_INTERVAL", "1"}});
  auto client = StartClient(dir, "brume");
  const std::string socks = client.AddrOf("CMETHOD", "brume");
  const std::string bridge_addr = bridge.AddrOf("SMETHOD", "brume");
  HoldStdoutFull(*bridge.proc);
  HoldStdoutFull(*client.proc);

  // Nothing listens there: the dial fails and the client tells Tor.
  ClosedPort closed;
  EXPECT_NE(Socks5Connect(socks, closed.Addr()).reply, 0);
  ASSERT_TRUE(client.WaitForLog("outgoing connection failed")) << client.Log();

  int tunnels = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<SocksConn> open;
  do {
    auto c = Socks5Connect(socks, bridge_addr);
    ASSERT_EQ(c.reply, 0) << "tunnel " << tunnels << "\n" << bridge.Log();
    ASSERT_TRUE(c.sock.Send("ping"));
    auto got = c.sock.Recv(4);
    ASSERT_TRUE(got.has_value()) << "tunnel " << tunnels << "\n" << bridge.Log();
    ++tunnels;
    // Some stay open, on every worker, and relay all along (the echo
    // service would drop one idle for 10 s).
    if (open.size() < 32) open.push_back(std::move(c));
    auto& old = open[size_t(tunnels) % open.size()];
    ASSERT_TRUE(old.sock.Send("pong"));
    ASSERT_TRUE(old.sock.Recv(4).has_value()) << "an open tunnel stopped relaying";
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until && tunnels < 100000);
  for (size_t i = 0; i < open.size(); ++i) {
    ASSERT_TRUE(open[i].sock.Send("pong")) << i;
    ASSERT_TRUE(open[i].sock.Recv(4).has_value()) << "open tunnel " << i << "\n"
                                                  << bridge.Log() << client.Log();
  }
  std::cout << tunnels << " tunnels opened and relayed in " << seconds
            << " s with both standard outputs full\n";

  // Tor reads again: the lines kept come out.
  bridge.proc->PauseStdout(false);
  client.proc->PauseStdout(false);
  EXPECT_TRUE(bridge.proc->WaitForStdout("STATUS TRANSPORT=brume", 5s));
  EXPECT_TRUE(client.proc->WaitForStdout("LOG SEVERITY=warning", 5s));
}

size_t Count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

// A prober's failed handshakes reach the log at a few lines a second per
// kind, plus a count of the rest, at WARN as the operator guide suggests;
// the STATUS summary still counts every one. VP_PROBE_COUNT probes (300 by
// default); the log's size is printed.
TEST(HostilePeers, ProbeFloodIsRateLimitedInTheLog) {
  int probes = 300;
  if (const char* v = std::getenv("VP_PROBE_COUNT")) probes = std::max(1, std::atoi(v));
  ScratchDir dir;
  EchoService orport;
  SpawnOptions o;
  o.args = {"-enableLogging", "-logLevel", "WARN"};
  o.env = {{"TOR_PT_MANAGED_TRANSPORT_VER", "1"},
           {"TOR_PT_SERVER_TRANSPORTS", "vesper"},
           {"TOR_PT_SERVER_BINDADDR", "vesper-127.0.0.1:0"},
           {"TOR_PT_ORPORT", orport.Addr()},
           {"TOR_PT_STATE_LOCATION", dir.Join("bridge")},
           {"TOR_PT_EXIT_ON_STDIN_CLOSE", "1"},
           {"VESPERPROXY_STATUS_INTERVAL", "1"}};
  Process bridge(o);
  ASSERT_TRUE(bridge.WaitForStdout("SMETHODS DONE\n", 10s)) << bridge.Describe();
  std::string addr;
  for (const auto& line : SplitLines(bridge.Stdout())) {
    if (line.starts_with("SMETHOD vesper ")) addr = line.substr(15, line.find(' ', 15) - 15);
  }
  ASSERT_FALSE(addr.empty()) << bridge.Describe();

  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < probes; ++i) SendAndReset(addr, 100);
  const std::string counted = "HANDSHAKES_FAILED=" + std::to_string(probes) + " ";
  ASSERT_TRUE(bridge.WaitForStdout(counted, 60s)) << bridge.Stdout();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // The count of the last second's held-back lines follows within a second.
  std::string log;
  PollUntil(
      [&] {
        log = ReadWholeFile(dir.Join("bridge/vesperproxy.log")).value_or("");
        return log.find("vesper - handshake failed: suppressed ") != std::string::npos;
      },
      3s);
  std::this_thread::sleep_for(1100ms);
  log = ReadWholeFile(dir.Join("bridge/vesperproxy.log")).value_or("");
  const size_t lines = Count(log, "handshake failed: ");
  std::cout << probes << " failed handshakes in " << seconds << " s at WARN: log " << log.size()
            << " bytes, " << lines << " lines about them\n";
  EXPECT_LE(lines, size_t(5 * (seconds + 3))) << log;
  EXPECT_GE(Count(log, "vesper - handshake failed: suppressed "), 1u) << log;
}

// Resident memory of a process, in KiB (VmRSS), or -1.
long RssKib(pid_t pid) {
  auto text = ReadWholeFile("/proc/" + std::to_string(pid) + "/status");
  if (!text) return -1;
  const size_t at = text->find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(text->c_str() + at + 6);
}

// A Redis (or whoever sits on the path to a plain redis://) that pushes a
// huge reply nobody asked for: the bridge takes in no more than a short
// reply, and Tor hears of the fault once.
TEST(HostilePeers, LyingRedisNeitherFillsMemoryNorGoesUnreported) {
  ScratchDir dir;
  EchoService orport;
  LyingRedis redis(LyingRedis::Mode::kUnsolicitedHugeBulk);
  auto bridge = StartBridge(dir, "vesper", {{"TOR_PT_ORPORT", orport.Addr()}},
                            {"-vesper-replayRedis", redis.Url()});
  ASSERT_FALSE(bridge.AddrOf("SMETHOD", "vesper").empty()) << bridge.proc->Describe();
  const std::string want = "LOG SEVERITY=warning MESSAGE=\"vesper - shared replay filter redis://" +
                           redis.Addr() + "/0 unavailable (bytes that answer no request)";
  EXPECT_TRUE(bridge.proc->WaitForStdout(want, 10s)) << bridge.proc->Stdout();
  EXPECT_TRUE(PollUntil([&] { return redis.Connections() >= 4; }, 10s));
  EXPECT_LT(redis.MostTaken(), size_t(32) << 20);
  EXPECT_LT(RssKib(bridge.proc->Pid()), 256 * 1024);
  size_t reports = 0;
  for (const auto& line : SplitLines(bridge.proc->Stdout())) {
    if (line.find("shared replay filter") != std::string::npos &&
        line.find("unavailable") != std::string::npos) {
      ++reports;
    }
  }
  EXPECT_EQ(reports, 1u) << bridge.proc->Stdout();
}

// "Max open files  <soft>  <hard>  files" of /proc/<pid>/limits.
std::pair<std::string, std::string> OpenFilesLimit(pid_t pid) {
  auto text = ReadWholeFile("/proc/" + std::to_string(pid) + "/limits");
  if (!text) return {};
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream words(line.substr(14));
    std::pair<std::string, std::string> got;
    words >> got.first >> got.second;
    return got;
  }
  return {};
}

TEST(HostilePeers, SoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  const uint64_t hard = std::min<uint64_t>(mine.rlim_max, 20000);
  if (hard <= 1024) GTEST_SKIP() << "hard limit " << hard << " leaves nothing to raise";
  ScratchDir dir;
  SpawnOptions o;
  o.nofile_limit = {{1024, hard}};
  o.env = {{"TOR_PT_CLIENT_TRANSPORTS", "vesper"}};
  auto client = StartPtWith(dir, "client", o, "CMETHODS DONE\n");
  ASSERT_FALSE(client.AddrOf("CMETHOD", "vesper").empty()) << client.proc->Describe();
  auto [soft_now, hard_now] = OpenFilesLimit(client.proc->Pid());
  EXPECT_EQ(soft_now, std::to_string(hard));
  EXPECT_EQ(hard_now, std::to_string(hard));
  EXPECT_TRUE(client.WaitForLog("descriptor limit: soft " + std::to_string(hard) +
                                " (was 1024), hard " + std::to_string(hard)))
      << client.Log();
}

// Accepts and then says nothing, until its peer goes.
class StallingProxy final : public Service {
 public:
  StallingProxy() { Start(); }
  ~StallingProxy() override { Stop(); }
  int Ended() const { return ended_.load(); }

 protected:
  void Serve(Sock& s) override {
    uint8_t b[512];
    for (int i = 0; i < 600; ++i) {
      if (s.RecvSome(b, 100ms) >= 0) break;  // end of stream, a reset, or bytes: done
    }
    ++ended_;
  }

 private:
  std::atomic<int> ended_{0};
};

// Tor gives up on a request whose proxy stalls: the program must let go of
// both descriptors (Tor's and the proxy's) then, not hold them for good.
TEST(HostilePeers, StalledProxyIsAbandonedWhenTheSocksClientLeaves) {
  for (const std::string scheme : {"http", "socks5", "socks4a"}) {
    SCOPED_TRACE(scheme);
    ScratchDir dir;
    StallingProxy proxy;
    auto client = StartPt(
        dir, "client",
        {{"TOR_PT_CLIENT_TRANSPORTS", "brume"}, {"TOR_PT_PROXY", scheme + "://" + proxy.Addr()}},
        "CMETHODS DONE\n");
    const std::string socks = client.AddrOf("CMETHOD", "brume");
    ASSERT_FALSE(socks.empty()) << client.proc->Describe();
    const pid_t pid = client.proc->Pid();
    const int baseline = SettledFdCount(client);

    std::vector<Sock> requests;
    constexpr int k_requests = 10;
    for (int i = 0; i < k_requests; ++i) {
      Sock s = Sock::Connect(socks);
      ASSERT_TRUE(s.Ok());
      ASSERT_TRUE(s.Send(std::string_view("\x05\x01\x00", 3)));
      ASSERT_TRUE(s.Recv(2).has_value());
      // CONNECT 192.0.2.1:443; the reply never comes while the proxy stalls.
      ASSERT_TRUE(s.Send(std::string_view("\x05\x01\x00\x01\xc0\x00\x02\x01\x01\xbb", 10)));
      requests.push_back(std::move(s));
    }
    ASSERT_TRUE(PollUntil([&] { return proxy.Connections() == k_requests; }, 5s));
    EXPECT_GE(FdCount(pid), baseline + 2 * k_requests);

    requests.clear();  // Tor gives up
    EXPECT_TRUE(PollUntil([&] { return proxy.Ended() == k_requests; }, 3s)) << proxy.Ended();
    int last = -1;
    EXPECT_TRUE(PollUntil(
        [&] {
          last = FdCount(pid);
          return last <= baseline;
        },
        3s))
        << "baseline " << baseline << ", now " << last;
  }
}

// A target that fails to resolve or to parse must not be named in the log
// unless unsafe logging was asked for, however deep in the error it sits.
TEST(HostilePeers, FailedTargetsAreScrubbedInsideCauses) {
  struct Case {
    std::string target;
    std::string scrubbed;  // the logged cause without -unsafeLogging
    std::string named;     // with it
  };
  const std::vector<Case> cases = {
      {"no-such-host.invalid:443", "dial: lookup [scrubbed] on [scrubbed]: no such host",
       "no-such-host.invalid"},
      {"a:b:443", "dial: too many colons in address [scrubbed]", "a:b:443"},
  };
  for (bool unsafe : {false, true}) {
    ScratchDir dir;
    auto client =
        StartPt(dir, "client", {{"TOR_PT_CLIENT_TRANSPORTS", "brume"}}, "CMETHODS DONE\n",
                unsafe ? std::vector<std::string>{"-unsafeLogging"} : std::vector<std::string>{});
    const std::string socks = client.AddrOf("CMETHOD", "brume");
    ASSERT_FALSE(socks.empty()) << client.proc->Describe();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target + (unsafe ? " unsafe" : ""));
      auto conn = Socks5Connect(socks, c.target);
      EXPECT_NE(conn.reply, 0);
      ASSERT_TRUE(client.WaitForLog("outgoing connection failed")) << client.Log();
    }
    ASSERT_TRUE(PollUntil(
        [&] {
          const std::string log = client.Log();
          size_t n = 0;
          for (size_t at = 0;
               (at = log.find("outgoing connection failed", at)) != std::string::npos; ++at) {
            ++n;
          }
          return n == cases.size();
        },
        5s))
        << client.Log();
    const std::string log = client.Log();
    for (const auto& c : cases) {
      if (unsafe) {
        EXPECT_NE(log.find(c.named), std::string::npos) << log;
      } else {
        EXPECT_NE(log.find(c.scrubbed), std::string::npos) << log;
        EXPECT_EQ(log.find(c.named), std::string::npos) << log;
      }
    }
  }
}

// A sanitizer build must end through exit, so that the leak checker runs:
// ASan's exit statistics are printed from the same exit-time hook.
TEST(SanitizerExit, EveryWayOutRunsTheExitTimeChecks) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "only a sanitizer build checks at exit";
#else
  for (int way : {SIGTERM, SIGINT, 0}) {
    SCOPED_TRACE(way);
    ScratchDir dir;
    SpawnOptions o;
    o.env = {{"TOR_PT_MANAGED_TRANSPORT_VER", "1"},
             {"TOR_PT_CLIENT_TRANSPORTS", "vesper,brume"},
             {"TOR_PT_STATE_LOCATION", dir.Join("state")},
             {"TOR_PT_EXIT_ON_STDIN_CLOSE", "1"},
             {"ASAN_OPTIONS", "atexit=1:detect_leaks=1"}};
    Process p(o);
    ASSERT_TRUE(p.WaitForStdout("CMETHODS DONE\n", 10s)) << p.Describe();
    if (way == 0) {
      p.CloseStdin();
    } else if (way == SIGINT) {
      // The first SIGINT closes the listeners and waits for connections to
      // finish; with none open, the second one ends the wait.
      p.Signal(SIGINT);
      std::this_thread::sleep_for(300ms);
      p.Signal(SIGINT);
    } else {
      p.Signal(way);
    }
    EXPECT_EQ(p.Wait(10s), 0) << p.Describe();
    EXPECT_NE(p.Stderr().find("AddressSanitizer exit stats"), std::string::npos) << p.Describe();
    EXPECT_EQ(p.Stderr().find("LeakSanitizer"), std::string::npos) << p.Describe();
  }
#endif
}

}  // namespace
}  // namespace vp::testing
