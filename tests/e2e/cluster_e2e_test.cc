// One bridge identity on two server-mode processes behind a HAProxy TCP
// front, sharing their replay filter through a redis-server: each daemon is
// started and stopped by the test itself, on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/daemon.h"
#include "support/pt.h"
#include "support/redis.h"
#include "transports/vesper/factories.h"
#include "transports/vesper/handshake_ntor.h"

namespace vp::transports::vesper::e2e {
namespace {

using namespace vp::testing;

struct Instance {
  PtProcess pt;
  std::string addr;
};

Instance StartInstance(const ScratchDir& dir, const std::string& name, const std::string& orport,
                       const std::string& redis_url) {
  Instance i;
  i.pt = StartPt(dir, name,
                 {{"TOR_PT_SERVER_TRANSPORTS", "vesper"},
                  {"TOR_PT_SERVER_BINDADDR", "vesper-127.0.0.1:0"},
                  {"TOR_PT_ORPORT", orport}},
                 "SMETHODS DONE\n", {"-vesper-replayRedis", redis_url});
  i.addr = i.pt.AddrOf("SMETHOD", "vesper");
  return i;
}

std::unique_ptr<Daemon> StartHaproxy(const ScratchDir& dir, uint16_t* port,
                                     const std::vector<std::string>& backends, std::string* why) {
  auto argv = [&](uint16_t port) -> std::vector<std::string> {
    std::string cfg =
        "global\n  maxconn 512\n"
        "defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 120s\n"
        "  timeout server 120s\n"
        "frontend front\n  bind 127.0.0.1:" +
        std::to_string(port) + "\n  default_backend bridges\n" +
        "backend bridges\n  balance roundrobin\n";
    for (size_t i = 0; i < backends.size(); ++i) {
      cfg += "  server b" + std::to_string(i) + " " + backends[i] + "\n";
    }
    return {"haproxy", "-db", "-f", dir.Write("haproxy.cfg", cfg)};
  };
  return Daemon::StartOnFreePort(argv, dir.Join("haproxy.log"), why, port);
}

// What the bridge answers to `message` on a new connection to `addr`:
// "answered", or "silent" when it sends nothing and keeps the connection open
// (the delayed close of a refused handshake).
std::string Offer(const std::string& addr, const std::vector<uint8_t>& message) {
  Sock s = Sock::Connect(addr);
  if (!s.Ok() || !s.Send(message)) return "no connection";
  uint8_t buf[512];
  ssize_t n = s.RecvSome(buf, 2000ms);
  if (n > 0) return "answered";
  if (n == -2) return "silent";
  return "closed";
}

TEST(ClusterE2E, TwoInstancesBehindAFrontRefuseEachOthersReplays) {
  if (FindProgram("haproxy").empty()) GTEST_SKIP() << "haproxy is not installed";
  ScratchDir dir;
  EchoService orport;
  auto redis = StartRedis(dir, "redis");
  if (!redis.daemon) {
    if (redis.why.find("not installed") != std::string::npos) GTEST_SKIP() << redis.why;
    FAIL() << redis.why;
  }

  // The first instance makes the identity; the second gets a copy of its
  // state file, as an operator would give it.
  auto a = StartInstance(dir, "a", orport.Addr(), redis.Url());
  ASSERT_FALSE(a.addr.empty()) << a.pt.proc->Describe();
  std::filesystem::create_directories(dir.Join("b"));
  std::filesystem::copy_file(dir.Join("a/vesper_state.json"), dir.Join("b/vesper_state.json"));
  auto b = StartInstance(dir, "b", orport.Addr(), redis.Url());
  ASSERT_FALSE(b.addr.empty()) << b.pt.proc->Describe();
  ASSERT_EQ(a.pt.ArgsOf("vesper"), b.pt.ArgsOf("vesper"));
  ASSERT_TRUE(a.pt.WaitForLog("shared replay filter " + redis.Url() + "/0 connected"))
      << a.pt.Log();
  ASSERT_TRUE(b.pt.WaitForLog("shared replay filter " + redis.Url() + "/0 connected"))
      << b.pt.Log();

  uint16_t front_port = 0;
  std::string why;
  auto haproxy = StartHaproxy(dir, &front_port, {a.addr, b.addr}, &why);
  ASSERT_TRUE(haproxy) << why;
  std::string front = "127.0.0.1:" + std::to_string(front_port);

  auto cert = ServerCertFromString(a.pt.ArgsOf("vesper")["cert"]);
  ASSERT_TRUE(cert.has_value());
  auto message = [&] {
    ClientHandshake hs(cert->NodeId(), cert->PublicKey(),
                       *ntor::NewKeypair(ntor::KeyEncoding::kElligator));
    return *hs.GenerateHandshake();
  };

  // A real client's tunnel through the front.
  {
    ScratchDir cdir;
    auto client = StartClient(cdir, "vesper");
    auto c = TorSocks5Connect(client.AddrOf("CMETHOD", "vesper"), front,
                              "cert=" + a.pt.ArgsOf("vesper")["cert"] + ";iat-mode=0");
    ASSERT_EQ(c.reply, 0);
    ASSERT_TRUE(c.sock.Send("through the front"));
    auto echo = c.sock.Recv(17);
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(std::string(echo->begin(), echo->end()), "through the front");
  }

  // Answered once; refused afterwards through the front (round robin gives
  // each instance its turn) and on each instance's own port.
  auto first = message();
  ASSERT_EQ(Offer(front, first), "answered");
  for (const auto& addr : {front, front, a.addr, b.addr}) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(Offer(addr, first), "silent");
  }
  EXPECT_TRUE(a.pt.WaitForLog("handshake failed: handshake: Replay detected")) << a.pt.Log();
  EXPECT_TRUE(b.pt.WaitForLog("handshake failed: handshake: Replay detected")) << b.pt.Log();

  // Redis stopped: new clients are still served, each instance says once
  // that it is on its own, and its own filter still refuses what it has seen.
  redis.daemon.reset();
  ASSERT_TRUE(a.pt.WaitForLog("local-only")) << a.pt.Log();
  ASSERT_TRUE(b.pt.WaitForLog("local-only")) << b.pt.Log();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Offer(front, message()), "answered");
  auto during = message();
  EXPECT_EQ(Offer(a.addr, during), "answered");
  EXPECT_EQ(Offer(a.addr, during), "silent");
  // Nothing tells the other instance about it meanwhile: the decided cost
  // of serving through an outage.
  EXPECT_EQ(Offer(b.addr, during), "answered");
  for (auto* i : {&a, &b}) EXPECT_EQ(CountIn(i->pt.Log(), "local-only"), 1) << i->pt.Log();

  // Redis back on its port: sharing resumes.
  auto again = StartRedis(dir, "redis-again", redis.port);
  ASSERT_TRUE(again.daemon) << again.why;
  ASSERT_TRUE(a.pt.WaitForLog("is reachable again", 15s)) << a.pt.Log();
  ASSERT_TRUE(b.pt.WaitForLog("is reachable again", 15s)) << b.pt.Log();
  auto after = message();
  EXPECT_EQ(Offer(b.addr, after), "answered");
  EXPECT_EQ(Offer(a.addr, after), "silent");
  EXPECT_EQ(Offer(front, after), "silent");
  EXPECT_EQ(Offer(front, after), "silent");
}

// An unusable URL fails the transport with a clear reason, and the password
// never reaches Tor or the log.
TEST(ClusterE2E, BadUrlFailsTheTransportWithoutTheSecret) {
  ScratchDir dir;
  EchoService orport;
  auto i = StartInstance(dir, "a", orport.Addr(), "http://:topsecret@127.0.0.1:1");
  EXPECT_TRUE(i.addr.empty());
  std::string out = i.pt.proc->Stdout();
  EXPECT_NE(out.find("SMETHOD-ERROR vesper invalid -vesper-replayRedis URL: unknown scheme"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("topsecret"), std::string::npos) << out;
  EXPECT_EQ(i.pt.Log().find("topsecret"), std::string::npos);
}

}  // namespace
}  // namespace vp::transports::vesper::e2e
