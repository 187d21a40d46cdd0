// The shared replay filter against a real redis-server started by each test:
// sharing between filters of one key, what Redis is told, and behaviour
// when Redis goes away, stalls, or refuses.
#include "transports/vesper/sharedreplay/shared_replay.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "core/format.h"
#include "support/daemon.h"
#include "support/process.h"
#include "support/pt.h"
#include "support/redis.h"
#include "support/run.h"
#include "transports/vesper/sharedreplay/reports.h"

namespace vp::transports::vesper::sharedreplay {
namespace {

using namespace std::chrono_literals;
using vp::testing::PollUntil;
using vp::testing::RedisCommand;
using vp::testing::RunCo;
using vp::testing::RunningRedis;
using vp::testing::ScratchDir;
using vp::testing::StartRedis;
using Clock = std::chrono::steady_clock;
using testutil::MacOf;
using testutil::Reports;
using vp::testing::CountIn;

DigestKey KeyOf(uint8_t b) {
  std::array<uint8_t, 32> secret;
  secret.fill(b);
  return DeriveDigestKey(secret);
}

std::unique_ptr<SharedReplayFilter> NewFilter(const std::string& url, DigestKey key,
                                              std::chrono::milliseconds timeout = 100ms,
                                              Reports* reports = nullptr) {
  auto target = redis::ParseUrl(url);
  EXPECT_TRUE(target.has_value()) << (target ? "" : target.error().Message());
  if (!target) return nullptr;
  SharedReplayOptions o;
  o.target = *target;
  o.key = key;
  o.ttl = 3h;
  o.request_timeout = timeout;
  o.min_backoff = 50ms;
  o.max_backoff = 400ms;
  auto f = SharedReplayFilter::New(std::move(o), reports ? reports->Reporter() : nullptr);
  EXPECT_TRUE(f.has_value());
  return f ? std::move(*f) : nullptr;
}

bool WaitConnected(const SharedReplayFilter& f, bool want = true) {
  return PollUntil([&] { return f.Connected() == want; }, 10s);
}

Verdict Ask(SharedReplayFilter& f, std::span<const uint8_t> mac) {
  return RunCo(f.TestAndSet(mac));
}

TEST(RedisUrl, ParsesEveryFormAndNeverEchoesTheUrl) {
  using K = redis::Target::Kind;
  struct Good {
    std::string url;
    K kind;
    std::string host;
    int port;
    std::string path, user, password;
    int db;
    std::string scrubbed;
  };
  const Good good[] = {
      {"redis://127.0.0.1", K::kTcp, "127.0.0.1", 6379, "", "", "", 0, "redis://127.0.0.1:6379/0"},
      {"redis://:s%40cret@10.0.0.1:7000/3", K::kTcp, "10.0.0.1", 7000, "", "", "s@cret", 3,
       "redis://:***@10.0.0.1:7000/3"},
      {"redis://bridge:pw@[::1]:6380/", K::kTcp, "::1", 6380, "", "bridge", "pw", 0,
       "redis://bridge:***@[::1]:6380/0"},
      {"redis://lonepw@cache.local", K::kTcp, "cache.local", 6379, "", "", "lonepw", 0,
       "redis://:***@cache.local:6379/0"},
      {"rediss://:pw@redis.example:6390/1?cacert=/etc/ca.pem", K::kTls, "redis.example", 6390, "",
       "", "pw", 1, "rediss://:***@redis.example:6390/1"},
      {"unix:///run/redis/redis.sock", K::kUnix, "", 6379, "/run/redis/redis.sock", "", "", 0,
       "unix:///run/redis/redis.sock"},
      {"unix://:pw@/run/redis.sock?db=2", K::kUnix, "", 6379, "/run/redis.sock", "", "pw", 2,
       "unix://:***@/run/redis.sock?db=2"},
  };
  for (const auto& g : good) {
    SCOPED_TRACE(g.url);
    auto t = redis::ParseUrl(g.url);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_EQ(t->kind, g.kind);
    EXPECT_EQ(t->host, g.host);
    EXPECT_EQ(t->port, g.port);
    EXPECT_EQ(t->path, g.path);
    EXPECT_EQ(t->user, g.user);
    EXPECT_EQ(t->password, g.password);
    EXPECT_EQ(t->has_password, !g.password.empty());
    EXPECT_EQ(t->db, g.db);
    EXPECT_EQ(t->Scrubbed(), g.scrubbed);
  }
  EXPECT_EQ(redis::ParseUrl("rediss://h?cacert=/ca.pem")->ca_file, "/ca.pem");

  struct Bad {
    std::string url, why;
  };
  const Bad bad[] = {
      {"http://:topsecret@h:1", "unknown scheme \"http\""},
      {"redis://:topsecret@h:1/x", "database \"x\" is not a number"},
      {"redis://:topsecret@:6379", "the host is missing"},
      {"redis://:topsecret@h:99999", "invalid"},
      {"redis://:topsecret@h?cacert=/x", "unknown parameter \"cacert\""},
      {"unix://:topsecret@host/run/r.sock", "names a path, not a host"},
      {"unix://:topsecret@", "absolute socket path"},
      {"not a url topsecret", ""},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.url);
    auto t = redis::ParseUrl(b.url);
    ASSERT_FALSE(t.has_value());
    const auto& m = t.error().Message();
    EXPECT_TRUE(m.starts_with("invalid -vesper-replayRedis URL: ")) << m;
    EXPECT_NE(m.find(b.why), std::string::npos) << m;
    EXPECT_EQ(m.find("topsecret"), std::string::npos) << m;
  }
}

// Filters of one key share what they record; a filter of another key (another
// bridge identity) does not; Redis holds only prefixed digests with the
// window as their lifetime.
TEST(SharedReplayFilter, FiltersOfOneKeyShareAndRedisSeesOnlyDigests) {
  ScratchDir dir;
  auto redis = StartRedis(dir, "redis");
  START_OR_SKIP(redis);
  auto a = NewFilter(redis.Url(), KeyOf(1));
  auto b = NewFilter(redis.Url(), KeyOf(1));
  auto other = NewFilter(redis.Url(), KeyOf(2));
  ASSERT_TRUE(a && b && other);
  ASSERT_TRUE(WaitConnected(*a) && WaitConnected(*b) && WaitConnected(*other));

  auto mac = MacOf(1);
  EXPECT_EQ(Ask(*a, mac), Verdict::kFresh);
  EXPECT_EQ(Ask(*b, mac), Verdict::kReplayed);
  EXPECT_EQ(Ask(*a, mac), Verdict::kReplayed);
  EXPECT_EQ(Ask(*other, mac), Verdict::kFresh);
  EXPECT_EQ(a->KeyFor(mac), b->KeyFor(mac));
  EXPECT_NE(a->KeyFor(mac), other->KeyFor(mac));

  auto keys = RedisCommand(redis.port, {"KEYS", "*"});
  ASSERT_TRUE(keys.has_value());
  auto lines = vp::testing::SplitLines(*keys);
  ASSERT_EQ(lines.size(), 2u) << *keys;
  std::string mac_hex = HexEncode(mac);
  for (const auto& k : lines) {
    SCOPED_TRACE(k);
    ASSERT_EQ(k.size(), kKeyPrefix.size() + 32);
    EXPECT_TRUE(k.starts_with(kKeyPrefix));
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef", kKeyPrefix.size()), std::string::npos);
    EXPECT_EQ(k.find(mac_hex.substr(0, 8)), std::string::npos);
    auto pttl = RedisCommand(redis.port, {"PTTL", k});
    ASSERT_TRUE(pttl.has_value());
    long ms = std::stol(*pttl);
    EXPECT_LE(ms, 3 * 3600 * 1000);
    EXPECT_GT(ms, 3 * 3600 * 1000 - 60 * 1000);
  }
}

// Two filters on two threads offering the same MACs at once: each MAC is
// fresh to exactly one of them.
TEST(SharedReplayFilter, ConcurrentOffersAreFreshExactlyOnce) {
  ScratchDir dir;
  auto redis = StartRedis(dir, "redis");
  START_OR_SKIP(redis);
  auto a = NewFilter(redis.Url(), KeyOf(3), 2000ms);
  auto b = NewFilter(redis.Url(), KeyOf(3), 2000ms);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(WaitConnected(*a) && WaitConnected(*b));

  constexpr int k_macs = 300;
  std::vector<Verdict> va(k_macs, Verdict::kUnavailable), vb(k_macs, Verdict::kUnavailable);
  auto offer = [&](SharedReplayFilter& f, std::vector<Verdict>& out) {
    boost::asio::io_context ctx(1);
    for (int i = 0; i < k_macs; ++i) {
      boost::asio::co_spawn(
          ctx,
          [&f, &out, i]() -> boost::asio::awaitable<void> {
            auto mac = MacOf(1000 + i);
            out[i] = co_await f.TestAndSet(mac);
          },
          boost::asio::detached);
    }
    ctx.run_for(20s);
  };
  std::thread ta([&] { offer(*a, va); });
  std::thread tb([&] { offer(*b, vb); });
  ta.join();
  tb.join();
  for (int i = 0; i < k_macs; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((va[i] == Verdict::kFresh) + (vb[i] == Verdict::kFresh), 1);
    EXPECT_EQ((va[i] == Verdict::kReplayed) + (vb[i] == Verdict::kReplayed), 1);
  }
}

// Redis stopped, then stalled (SIGSTOP): every answer comes within the
// time-out as kUnavailable, the outage is reported once however many
// requests it meets, and sharing resumes with one report when Redis is back.
TEST(SharedReplayFilter, OutagesAreBoundedReportedOnceAndRecovered) {
  ScratchDir dir;
  Reports reports;
  const std::string password = "hunter2-secret";
  auto redis = StartRedis(dir, "redis", 0, {"--requirepass", password});
  START_OR_SKIP(redis);
  uint16_t port = redis.port;
  std::string url = "redis://:" + password + "@127.0.0.1:" + std::to_string(port);
  auto f = NewFilter(url, KeyOf(4), 100ms, &reports);
  ASSERT_TRUE(f);
  ASSERT_TRUE(WaitConnected(*f));
  EXPECT_EQ(Ask(*f, MacOf(1)), Verdict::kFresh);

  auto bounded = [&](int first_mac) {
    for (int i = 0; i < 20; ++i) {
      auto t0 = Clock::now();
      auto v = Ask(*f, MacOf(first_mac + i));
      // The time-out is 100 ms; this only guards against a wait on Redis.
      EXPECT_LT(Clock::now() - t0, 1s);
      EXPECT_EQ(v, Verdict::kUnavailable);
    }
  };

  redis.daemon.reset();  // stopped
  ASSERT_TRUE(WaitConnected(*f, false));
  bounded(100);

  redis = StartRedis(dir, "redis2", port, {"--requirepass", password});
  START_OR_SKIP(redis);
  ASSERT_TRUE(WaitConnected(*f));
  EXPECT_EQ(Ask(*f, MacOf(200)), Verdict::kFresh);
  EXPECT_EQ(Ask(*f, MacOf(200)), Verdict::kReplayed);

  // Stalled: connected but silent. The first request times out and the
  // connection is given up; the rest are refused at once.
  ASSERT_EQ(kill(redis.daemon->Pid(), SIGSTOP), 0);
  bounded(300);
  EXPECT_FALSE(f->Connected());
  ASSERT_EQ(kill(redis.daemon->Pid(), SIGCONT), 0);
  ASSERT_TRUE(WaitConnected(*f));
  EXPECT_EQ(Ask(*f, MacOf(400)), Verdict::kFresh);

  const std::string text = reports.Text();
  std::string scrubbed = "redis://:***@127.0.0.1:" + std::to_string(port) + "/0";
  EXPECT_EQ(CountIn(text, "2 vesper - shared replay filter " + scrubbed + " unavailable"), 2)
      << text;
  EXPECT_EQ(CountIn(text, "local-only"), 2) << text;
  EXPECT_EQ(CountIn(text, "1 vesper - shared replay filter " + scrubbed + " is reachable again"), 2)
      << text;
  EXPECT_EQ(CountIn(text, "0 vesper - shared replay filter " + scrubbed + " connected"), 1) << text;
  EXPECT_EQ(text.find(password), std::string::npos) << text;
}

// A refused password is an outage (never a verdict); Unix sockets and
// databases other than 0 work.
TEST(SharedReplayFilter, AuthenticationUnixSocketAndDatabase) {
  ScratchDir dir;
  std::string sock = dir.Join("redis.sock");
  // Also the ACL user docs/cluster.md recommends: nothing but SET on the
  // filter's keys.
  auto redis =
      StartRedis(dir, "redis", 0,
                 {"--requirepass", "pw1", "--unixsocket", sock, "--unixsocketperm", "700", "--user",
                  "vesper", "on", ">pw2", "~vesper:replay:*", "-@all", "+set", "+ping", "+select"});
  START_OR_SKIP(redis);

  auto wrong = NewFilter("redis://:nope@127.0.0.1:" + std::to_string(redis.port), KeyOf(5));
  auto tcp = NewFilter("redis://:pw1@127.0.0.1:" + std::to_string(redis.port) + "/2", KeyOf(5));
  auto unix_db2 = NewFilter("unix://:pw1@" + sock + "?db=2", KeyOf(5));
  auto unix_db0 = NewFilter("unix://:pw1@" + sock, KeyOf(5));
  ASSERT_TRUE(wrong && tcp && unix_db2 && unix_db0);
  ASSERT_TRUE(WaitConnected(*tcp) && WaitConnected(*unix_db2) && WaitConnected(*unix_db0));
  EXPECT_FALSE(wrong->Connected());
  EXPECT_EQ(Ask(*wrong, MacOf(1)), Verdict::kUnavailable);

  EXPECT_EQ(Ask(*tcp, MacOf(1)), Verdict::kFresh);
  EXPECT_EQ(Ask(*unix_db2, MacOf(1)), Verdict::kReplayed);
  EXPECT_EQ(Ask(*unix_db0, MacOf(1)), Verdict::kFresh);  // another database

  auto acl_user = NewFilter("redis://vesper:pw2@127.0.0.1:" + std::to_string(redis.port), KeyOf(5));
  ASSERT_TRUE(acl_user && WaitConnected(*acl_user));
  EXPECT_EQ(Ask(*acl_user, MacOf(1)), Verdict::kReplayed);
  EXPECT_EQ(Ask(*acl_user, MacOf(2)), Verdict::kFresh);
  EXPECT_EQ(RedisCommand(redis.port, {"DBSIZE"}, "pw1"), "2");  // database 0
}

// Redis answering with an error (out of memory under noeviction) leaves the
// command unrecorded: kUnavailable, never kFresh.
TEST(SharedReplayFilter, ErrorRepliesAreNotVerdicts) {
  ScratchDir dir;
  auto redis =
      StartRedis(dir, "redis", 0, {"--maxmemory", "1", "--maxmemory-policy", "noeviction"});
  START_OR_SKIP(redis);
  auto f = NewFilter(redis.Url(), KeyOf(6));
  ASSERT_TRUE(f);
  ASSERT_TRUE(WaitConnected(*f));
  EXPECT_EQ(Ask(*f, MacOf(1)), Verdict::kUnavailable);
  EXPECT_EQ(Ask(*f, MacOf(1)), Verdict::kUnavailable);
  ASSERT_EQ(RedisCommand(redis.port, {"CONFIG", "SET", "maxmemory", "0"}), "OK");
  EXPECT_EQ(Ask(*f, MacOf(1)), Verdict::kFresh);
  EXPECT_EQ(Ask(*f, MacOf(1)), Verdict::kReplayed);
}

// rediss:// with the server's certificate checked: against the given CA it
// connects; against the system roots, which do not hold that CA, it never
// does.
TEST(SharedReplayFilter, TlsChecksTheServerCertificate) {
  if (vp::testing::FindProgram("openssl").empty()) GTEST_SKIP() << "openssl is not installed";
  ScratchDir dir;
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      dir.Join("key.pem") + " -out " + dir.Join("cert.pem") + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto redis =
      StartRedis(dir, "redis", 0,
                 {"--port", "0", "--tls-port", "{port}", "--tls-cert-file", dir.Join("cert.pem"),
                  "--tls-key-file", dir.Join("key.pem"), "--tls-auth-clients", "no"});
  START_OR_SKIP(redis);
  const uint16_t port = redis.port;
  std::string base = "rediss://127.0.0.1:" + std::to_string(port);
  auto trusted = NewFilter(base + "?cacert=" + dir.Join("cert.pem"), KeyOf(7));
  auto untrusted = NewFilter(base, KeyOf(7));
  ASSERT_TRUE(trusted && untrusted);
  ASSERT_TRUE(WaitConnected(*trusted));
  EXPECT_EQ(Ask(*trusted, MacOf(1)), Verdict::kFresh);
  EXPECT_EQ(Ask(*trusted, MacOf(1)), Verdict::kReplayed);
  EXPECT_FALSE(untrusted->Connected());
  EXPECT_EQ(Ask(*untrusted, MacOf(1)), Verdict::kUnavailable);

  auto missing = redis::ParseUrl(base + "?cacert=" + dir.Join("absent.pem"));
  SharedReplayOptions o;
  o.target = *missing;
  auto f = SharedReplayFilter::New(o);
  ASSERT_FALSE(f.has_value());
  EXPECT_NE(f.error().Message().find("cannot load CA file"), std::string::npos);
}

}  // namespace
}  // namespace vp::transports::vesper::sharedreplay
