// Bridge processes of one identity sharing their replay filter through a
// redis-server: the built program run as Tor runs it, redis-server and a
// HAProxy TCP front started here, everything on loopback.
//
// Reported:
//   - Handshake/{local,shared}: vesper handshakes per second of one bridge
//     with 16 clients at once (hs_per_s), and the mean time of one handshake
//     with one client at a time (us_per_hs), with the in-process filter alone
//     and with the shared filter as well. The difference of the us_per_hs
//     rows is what the Redis round trip adds to a handshake.
//   - Front/{1,2}: handshakes per second through HAProxy to one bridge and
//     to two bridges of the same identity, each bridge limited to the same
//     two CPUs' worth of cores (as if each had its own machine), 32 clients
//     at once; x_one is the ratio to the one-bridge row of the same run.
// Client messages are made before the clock starts; the ORPort closes every
// connection at once, so what is measured is the bridge's handshake work.
// Skipped when redis-server or haproxy is not installed.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/ntor/ntor.h"
#include "support/daemon.h"
#include "support/process.h"
#include "support/pt.h"
#include "support/redis.h"
#include "transports/vesper/handshake_ntor.h"
#include "transports/vesper/statefile.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void Die(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A blocking loopback connection with 10-second limits, or -1.
int ConnectTo(uint16_t port) {
  return vp::testing::Sock::Connect("127.0.0.1:" + std::to_string(port)).Release();
}

bool HaveProgram(const std::string& name) {
  return !vp::testing::FindProgram(name).empty();
}

// Plays the ORPort: accepts and closes at once.
class ClosingOrPort {
 public:
  ClosingOrPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd_, 1024) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      Die("orport");
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (stop_) return;
          continue;
        }
        close(c);
      }
    });
  }
  ~ClosingOrPort() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One fixed identity for every bridge of a run.
const char* k_options =
    "vesper:node-id=00112233445566778899aabbccddeeff00112233;"
    "vesper:private-key=4444444444444444444444444444444444444444444444444444444444444444;"
    "vesper:drbg-seed=0123456789abcdef0123456789abcdef0123456789abcdef";

struct Bridge {
  vp::testing::PtProcess pt;
  uint16_t port = 0;
  std::string cert;
};

// The program run as Tor runs it, without its log file, on the CPUs
// [first_cpu, first_cpu + cpus) when cpus is not 0.
Bridge StartBridge(const vp::testing::ScratchDir& dir, const std::string& name,
                   const ClosingOrPort& orport, const std::string& redis_url, int first_cpu = 0,
                   int cpus = 0) {
  vp::testing::SpawnOptions o;
  if (!redis_url.empty()) o.args = {"-vesper-replayRedis", redis_url};
  o.env = {{"TOR_PT_SERVER_TRANSPORTS", "vesper"},
           {"TOR_PT_SERVER_BINDADDR", "vesper-127.0.0.1:0"},
           {"TOR_PT_SERVER_TRANSPORT_OPTIONS", k_options},
           {"TOR_PT_ORPORT", orport.Addr()}};
  o.first_cpu = first_cpu;
  o.cpus = cpus;
  Bridge b;
  b.pt = vp::testing::StartPtWith(dir, name, std::move(o), "SMETHODS DONE\n", false);
  const std::string addr = b.pt.AddrOf("SMETHOD", "vesper");
  if (addr.empty()) throw std::runtime_error("no SMETHOD: " + b.pt.proc->Describe());
  b.port = uint16_t(std::stoi(addr.substr(addr.rfind(':') + 1)));
  b.cert = b.pt.ArgsOf("vesper")["cert"];
  if (!redis_url.empty()) std::this_thread::sleep_for(300ms);  // its first connection
  return b;
}

std::vector<std::vector<uint8_t>> Messages(const std::string& cert_text, size_t n) {
  auto cert = vp::transports::vesper::ServerCertFromString(cert_text);
  if (!cert) throw std::runtime_error("bad cert");
  std::vector<std::vector<uint8_t>> out(n);
  std::vector<std::thread> ts;
  const size_t k_threads = 8;
  for (size_t t = 0; t < k_threads; ++t) {
    ts.emplace_back([&, t] {
      for (size_t i = t; i < n; i += k_threads) {
        vp::transports::vesper::ClientHandshake hs(
            cert->NodeId(), cert->PublicKey(),
            *vp::common::ntor::NewKeypair(vp::common::ntor::KeyEncoding::kElligator));
        out[i] = *hs.GenerateHandshake();
      }
    });
  }
  for (auto& t : ts) t.join();
  return out;
}

struct Rate {
  double per_s = 0;
  double us_each = 0;
  size_t failed = 0;
};

// Offers every message once, from `clients` threads at once, and counts the
// ones answered.
Rate Offer(uint16_t port, const std::vector<std::vector<uint8_t>>& msgs, int clients) {
  std::atomic<size_t> next{0}, answered{0}, failed{0};
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&] {
      uint8_t buf[512];
      for (size_t i = next++; i < msgs.size(); i = next++) {
        int fd = ConnectTo(port);
        bool ok = fd >= 0 &&
                  send(fd, msgs[i].data(), msgs[i].size(), MSG_NOSIGNAL) == ssize_t(msgs[i].size());
        ok = ok && recv(fd, buf, sizeof buf, 0) > 0;
        if (fd >= 0) close(fd);
        (ok ? answered : failed)++;
      }
    });
  }
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  Rate r;
  r.per_s = double(answered) / secs;
  r.us_each = secs * 1e6 / double(msgs.size()) * clients;
  r.failed = failed;
  return r;
}

vp::testing::RunningRedis StartRedis(const vp::testing::ScratchDir& dir) {
  auto r = vp::testing::StartRedis(dir, "redis");
  if (!r.daemon) throw std::runtime_error(r.why);
  return r;
}

void BmHandshake(benchmark::State& state) {
  const bool shared = state.range(0) == 1;
  if (!HaveProgram("redis-server")) {
    state.SkipWithError("redis-server is not installed");
    return;
  }
  vp::testing::ScratchDir dir;
  ClosingOrPort orport;
  vp::testing::RunningRedis redis;
  if (shared) redis = StartRedis(dir);
  auto bridge = StartBridge(dir, "bridge", orport, shared ? redis.Url() : "");
  Rate parallel, serial;
  for (auto _ : state) {
    auto many = Messages(bridge.cert, 4000);
    auto few = Messages(bridge.cert, 500);
    parallel = Offer(bridge.port, many, 16);
    serial = Offer(bridge.port, few, 1);
  }
  state.counters["hs_per_s"] = parallel.per_s;
  state.counters["us_per_hs"] = serial.us_each;
  state.counters["failed"] = double(parallel.failed + serial.failed);
  state.SetLabel(shared ? "shared" : "local");
}
BENCHMARK(BmHandshake)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BmFront(benchmark::State& state) {
  const int bridges = int(state.range(0));
  if (!HaveProgram("redis-server") || !HaveProgram("haproxy")) {
    state.SkipWithError("redis-server or haproxy is not installed");
    return;
  }
  const int k_cpus_each = 2;
  if (std::thread::hardware_concurrency() < unsigned(k_cpus_each * 2 + 2)) {
    state.SkipWithError("too few CPUs to give two bridges their own");
    return;
  }
  vp::testing::ScratchDir dir;
  ClosingOrPort orport;
  auto redis = StartRedis(dir);
  std::vector<Bridge> bs;
  for (int i = 0; i < bridges; ++i) {
    bs.push_back(StartBridge(dir, "b" + std::to_string(i), orport, redis.Url(), i * k_cpus_each,
                             k_cpus_each));
  }
  auto argv = [&](uint16_t front) -> std::vector<std::string> {
    std::string cfg =
        "global\n  maxconn 4096\ndefaults\n  mode tcp\n  timeout connect 2s\n"
        "  timeout client 30s\n  timeout server 30s\nfrontend front\n"
        "  bind 127.0.0.1:" +
        std::to_string(front) +
        "\n  default_backend bridges\nbackend bridges\n  balance roundrobin\n";
    for (size_t i = 0; i < bs.size(); ++i) {
      cfg += "  server b" + std::to_string(i) + " 127.0.0.1:" + std::to_string(bs[i].port) + "\n";
    }
    return {"haproxy", "-db", "-f", dir.Write("haproxy.cfg", cfg)};
  };
  // HAProxy on CPUs of its own, so that it is the same in both rows.
  uint16_t front = 0;
  std::string why;
  auto haproxy = vp::testing::Daemon::StartOnFreePort(argv, dir.Join("haproxy.log"), &why, &front,
                                                      {.first_cpu = 2 * k_cpus_each, .cpus = 2});
  if (!haproxy) {
    state.SkipWithError(("haproxy did not listen: " + why).c_str());
    return;
  }
  Rate r;
  for (auto _ : state) {
    auto msgs = Messages(bs[0].cert, 6000);
    r = Offer(front, msgs, 32);
  }
  static double one = 0;
  if (bridges == 1) one = r.per_s;
  state.counters["hs_per_s"] = r.per_s;
  state.counters["failed"] = double(r.failed);
  if (one > 0) state.counters["x_one"] = r.per_s / one;
}
BENCHMARK(BmFront)->Arg(1)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
