// vesper through the built binary, started exactly as Tor starts a managed
// transport: a bridge in server mode in front of an echoing "ORPort", a
// client in client mode, and Tor's SOCKS5 requests carrying the bridge
// line's arguments.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "core/clock.h"
#include "support/bytes.h"
#include "support/pt.h"
#include "support/vesper_identity.h"
#include "transports/vesper/factories.h"
#include "transports/vesper/handshake_ntor.h"

namespace vp::transports::vesper::e2e {
namespace {

using namespace vp::testing;
using Clock = std::chrono::steady_clock;

struct RunningBridge {
  ScratchDir dir;
  EchoService orport;
  PtProcess pt;
  std::string addr, cert, iat;
};

std::unique_ptr<RunningBridge> StartBridge(const std::string& options) {
  auto b = std::make_unique<RunningBridge>();
  std::map<std::string, std::string> env = {{"TOR_PT_ORPORT", b->orport.Addr()}};
  if (!options.empty()) env["TOR_PT_SERVER_TRANSPORT_OPTIONS"] = options;
  b->pt = StartBridge(b->dir, "vesper", env);
  // SMETHOD vesper 127.0.0.1:port ARGS:cert=...,iat-mode=N
  b->addr = b->pt.AddrOf("SMETHOD", "vesper");
  EXPECT_FALSE(b->addr.empty()) << b->pt.proc->Describe();
  if (b->addr.empty()) return nullptr;
  auto args = b->pt.ArgsOf("vesper");
  EXPECT_TRUE(args.contains("cert")) << b->pt.proc->Describe();
  EXPECT_TRUE(args.contains("iat-mode")) << b->pt.proc->Describe();
  b->cert = args["cert"];
  b->iat = args["iat-mode"];
  EXPECT_EQ(b->pt.lines.back(), "SMETHODS DONE");
  return b;
}

struct RunningClient {
  ScratchDir dir;
  PtProcess pt;
  std::string socks;
};

std::unique_ptr<RunningClient> StartClient() {
  auto c = std::make_unique<RunningClient>();
  c->pt = StartClient(c->dir, "vesper");
  c->socks = c->pt.AddrOf("CMETHOD", "vesper");
  EXPECT_FALSE(c->socks.empty()) << c->pt.proc->Describe();
  if (c->socks.empty()) return nullptr;
  EXPECT_EQ(c->pt.lines.back(), "CMETHODS DONE");
  return c;
}

// A tunnel through the client to the bridge with the bridge line's
// arguments, or an invalid socket (with the reply code in *code).
Sock Tunnel(const std::string& socks, const std::string& bridge, const std::string& args,
            int* code = nullptr) {
  auto c = TorSocks5Connect(socks, bridge, args);
  if (code) *code = c.reply;
  if (c.reply != 0) return Sock();
  return std::move(c.sock);
}

// Sends `data` from one thread while this one reads the echo.
bool EchoBothWays(Sock& s, const std::vector<uint8_t>& data) {
  bool sent = false;
  std::thread writer([&] {
    for (size_t off = 0; off < data.size(); off += 16384) {
      if (!s.Send(std::span(data).subspan(off, std::min<size_t>(16384, data.size() - off)))) {
        return;
      }
    }
    sent = true;
  });
  auto got = s.Recv(data.size());
  writer.join();
  return sent && got && *got == data;
}

// Every IAT mode, and a client in one mode against a bridge in another,
// with large transfers in both directions at once.
TEST(VesperE2E, TunnelsThroughTheBinaryInEveryIatMode) {
  struct Case {
    int client, bridge;
    size_t bytes;
  };
  const Case cases[] = {
      {0, 0, 8 << 20}, {1, 1, 256 << 10}, {2, 2, 256 << 10}, {0, 2, 256 << 10}, {2, 1, 256 << 10},
  };
  auto client = StartClient();
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "client " << c.client << " bridge " << c.bridge);
    auto bridge = StartBridge("vesper:iat-mode=" + std::to_string(c.bridge));
    ASSERT_TRUE(bridge);
    EXPECT_EQ(bridge->iat, std::to_string(c.bridge));
    EXPECT_EQ(bridge->cert.size(), 70u);

    // The bridge line the operator publishes carries the same arguments.
    auto line = ReadWholeFile(bridge->pt.state_dir + "/vesper_bridgeline.txt").value_or("");
    EXPECT_NE(line.find("Bridge vesper <IP ADDRESS>:<PORT> <FINGERPRINT> cert=" + bridge->cert +
                        " iat-mode=" + std::to_string(c.bridge) + "\n"),
              std::string::npos);

    std::string args = "cert=" + bridge->cert + ";iat-mode=" + std::to_string(c.client);
    // Two tunnels at once, each both ways at once.
    Sock a = Tunnel(client->socks, bridge->addr, args);
    Sock b = Tunnel(client->socks, bridge->addr, args);
    ASSERT_TRUE(a.Ok() && b.Ok());
    auto da = vp::testing::SeededBytes(c.bytes, 1), db = vp::testing::SeededBytes(c.bytes / 2, 2);
    bool ok_b = false;
    std::thread tb([&] { ok_b = EchoBothWays(b, db); });
    EXPECT_TRUE(EchoBothWays(a, da));
    tb.join();
    EXPECT_TRUE(ok_b);
  }

  // Arguments without the bridge's identity are refused at the SOCKS step.
  auto bridge = StartBridge("");
  ASSERT_TRUE(bridge);
  int code = -1;
  Sock bad = Tunnel(client->socks, bridge->addr, "iat-mode=0", &code);
  EXPECT_FALSE(bad.Ok());
  EXPECT_EQ(code, 1);
}

struct Probe {
  std::vector<uint8_t> bytes;
  size_t received = 0;
  std::chrono::milliseconds closed_after{0};
};

void RunProbe(const std::string& addr, Probe& p) {
  Sock s = Sock::Connect(addr);
  if (!s.Ok()) return;
  auto t0 = Clock::now();
  if (!p.bytes.empty()) s.Send(p.bytes);
  uint8_t buf[4096];
  while (Clock::now() - t0 < 100s) {
    ssize_t n = s.RecvSome(buf, 1000ms);
    if (n == -2) continue;  // still held open
    if (n <= 0) break;      // closed (or reset)
    p.received += static_cast<size_t>(n);
  }
  p.closed_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
}

// No probe got a byte back, and each was held open for the handshake
// limit (the bridge's close delay being 0 s) and then closed.
void ExpectSilentUntilTheBridgesTime(const std::vector<Probe>& probes) {
  for (const auto& p : probes) {
    SCOPED_TRACE(p.bytes.size());
    EXPECT_EQ(p.received, 0u);
    EXPECT_GE(p.closed_after, 29500ms);
    EXPECT_LE(p.closed_after, 36000ms);
  }
}

// Keeps the first bytes its first connection receives (as much as one
// read gives within a second of the first byte), then closes it.
class FirstBytes : public Service {
 public:
  FirstBytes() { Start(); }
  ~FirstBytes() override { Stop(); }
  bool Wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done_; });
  }
  std::vector<uint8_t> Bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 protected:
  void Serve(Sock& s) override {
    std::vector<uint8_t> got;
    uint8_t buf[16384];
    for (ssize_t n; (n = s.RecvSome(buf, got.empty() ? 10000ms : 200ms)) > 0;) {
      got.insert(got.end(), buf, buf + n);
    }
    std::lock_guard lock(mu_);
    if (done_) return;
    bytes_ = std::move(got);
    done_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<uint8_t> bytes_;
};

// Nothing a prober sends ever gets a byte back from the running bridge; each
// probe is held open and closed together at the bridge's fixed time, while a
// real client's tunnels keep working.
TEST(VesperE2E, BridgeIsSilentToProbes) {
  auto options = OptionsWithoutCloseDelay("vesper:");
  ASSERT_FALSE(options.empty());
  auto bridge = StartBridge(options);
  ASSERT_TRUE(bridge);
  auto client = StartClient();
  ASSERT_TRUE(client);
  auto cert = ServerCertFromString(bridge->cert);
  ASSERT_TRUE(cert.has_value());
  auto message = [&](WallClock clock) {
    ClientHandshake hs(cert->NodeId(), cert->PublicKey(),
                       *ntor::NewKeypair(ntor::KeyEncoding::kElligator), std::move(clock));
    return *hs.GenerateHandshake();
  };

  // A valid message, answered once.
  auto valid = message({});
  {
    Sock s = Sock::Connect(bridge->addr);
    ASSERT_TRUE(s.Send(valid));
    uint8_t buf[256];
    EXPECT_GT(s.RecvSome(buf, 10s), 0);
  }
  auto trailing = message({});
  trailing.push_back(0x42);
  std::vector<Probe> probes;
  for (size_t n : {size_t{1}, size_t{64}, size_t{1000}, size_t{8191}, size_t{8192}, size_t{8193},
                   size_t{20000}}) {
    probes.push_back({vp::testing::SeededBytes(n, static_cast<uint32_t>(n))});
  }
  probes.push_back({valid});  // replayed
  probes.push_back({trailing});
  probes.push_back({message([] { return UnixNow() - 7200; })});
  probes.push_back({message([] { return UnixNow() + 7200; })});

  std::vector<std::thread> threads;
  for (auto& p : probes) threads.emplace_back([&] { RunProbe(bridge->addr, p); });
  // Meanwhile real tunnels work.
  std::string args = "cert=" + bridge->cert + ";iat-mode=0";
  for (int i = 0; i < 5; ++i) {
    Sock s = Tunnel(client->socks, bridge->addr, args);
    ASSERT_TRUE(s.Ok());
    EXPECT_TRUE(EchoBothWays(s, vp::testing::SeededBytes(200000, i)));
    std::this_thread::sleep_for(2s);  // spread the tunnels over the probes' wait
  }
  for (auto& t : threads) t.join();
  ExpectSilentUntilTheBridgesTime(probes);
}

// A bridge that asks for a prefix: real clients given it tunnel, and every
// first write they make starts with it; a prober gets the same silence and
// the same delayed close whether it sends random bytes, the prefix and
// random bytes, a replayed prefixed handshake, or a valid handshake without
// the prefix.
TEST(VesperE2E, PrefixedBridgeTunnelsAndIsSilentToProbes) {
  const std::string prefix_hex = "1603010200010001fc0303";
  const std::vector<uint8_t> prefix = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01,
                                       0x00, 0x01, 0xfc, 0x03, 0x03};
  auto options = OptionsWithoutCloseDelay("vesper:");
  ASSERT_FALSE(options.empty());
  auto bridge = StartBridge(options + ";vesper:prefix=" + prefix_hex);
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->pt.ArgsOf("vesper")["prefix"], prefix_hex);
  auto client = StartClient();
  ASSERT_TRUE(client);
  auto cert = ServerCertFromString(bridge->cert);
  ASSERT_TRUE(cert.has_value());
  auto message = [&] {
    ClientHandshake hs(cert->NodeId(), cert->PublicKey(),
                       *ntor::NewKeypair(ntor::KeyEncoding::kElligator), WallClock{});
    return *hs.GenerateHandshake();
  };
  auto prefixed = [&](std::vector<uint8_t> rest) {
    rest.insert(rest.begin(), prefix.begin(), prefix.end());
    return rest;
  };

  // A prefixed message is answered, once.
  auto valid = prefixed(message());
  {
    Sock s = Sock::Connect(bridge->addr);
    ASSERT_TRUE(s.Send(valid));
    uint8_t buf[256];
    EXPECT_GT(s.RecvSome(buf, 10s), 0);
  }
  std::vector<Probe> probes = {
      {vp::testing::SeededBytes(1000, 1)},
      {prefixed(vp::testing::SeededBytes(1000, 2))},
      {valid},      // replayed
      {message()},  // without the prefix
      {std::vector<uint8_t>(prefix.begin(), prefix.begin() + 5)},
  };
  std::vector<std::thread> threads;
  for (auto& p : probes) threads.emplace_back([&] { RunProbe(bridge->addr, p); });

  const std::string args = "cert=" + bridge->cert + ";iat-mode=0;prefix=" + prefix_hex;
  for (int i = 0; i < 3; ++i) {
    Sock s = Tunnel(client->socks, bridge->addr, args);
    ASSERT_TRUE(s.Ok());
    EXPECT_TRUE(EchoBothWays(s, vp::testing::SeededBytes(200000, i)));
  }
  // What the client writes first, as a listener of the test sees it.
  FirstBytes first;
  {
    auto c = TorSocks5Connect(client->socks, first.Addr(), args);
    ASSERT_TRUE(first.Wait(10s));
  }
  ASSERT_GE(first.Bytes().size(), prefix.size() + 141);
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), first.Bytes().begin()));

  for (auto& t : threads) t.join();
  ExpectSilentUntilTheBridgesTime(probes);
}

}  // namespace
}  // namespace vp::transports::vesper::e2e
