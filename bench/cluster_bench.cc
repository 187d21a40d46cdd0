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
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/ntor/ntor.h"
#include "transports/vesper/handshake_ntor.h"
#include "transports/vesper/statefile.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void Die(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

int ConnectTo(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WaitListening(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    int fd = ConnectTo(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool HaveProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/"}) {
    if (access((dir + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A child process, optionally limited to the CPUs [first, first + count);
// stopped by its pid.
class Child {
 public:
  Child(std::vector<std::string> argv, std::map<std::string, std::string> env, int first_cpu = -1,
        int cpus = 0) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Die("pipe");
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    pid_ = fork();
    if (pid_ < 0) Die("fork");
    if (pid_ == 0) {
      if (first_cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c = first_cpu; c < first_cpu + cpus; ++c) CPU_SET(c, &set);
        sched_setaffinity(0, sizeof set, &set);
      }
      dup2(in[0], 0);
      dup2(out[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      std::vector<char*> args, envp;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      if (env.empty()) {
        execvp(args[0], args.data());
      } else {
        execve(args[0], args.data(), envp.data());
      }
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    close(stdin_);  // ends the program (TOR_PT_EXIT_ON_STDIN_CLOSE)
    kill(pid_, SIGTERM);
    auto until = Clock::now() + 5s;
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    close(stdout_);
  }

  // Standard output up to and including `done`, at most 10 s.
  std::string ReadUntil(const std::string& done) {
    auto until = Clock::now() + 10s;
    char buf[4096];
    while (out_.find(done) == std::string::npos && Clock::now() < until) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t r = read(stdout_, buf, sizeof buf);
      if (r <= 0) break;
      out_.append(buf, size_t(r));
    }
    if (out_.find(done) == std::string::npos) throw std::runtime_error("no " + done + ": " + out_);
    return out_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string out_;
};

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

struct Scratch {
  std::string path;
  Scratch() {
    char tmpl[] = "/tmp/vp-cluster-bench.XXXXXX";
    if (!mkdtemp(tmpl)) Die("mkdtemp");
    path = tmpl;
  }
  ~Scratch() { std::filesystem::remove_all(path); }
};

// One fixed identity for every bridge of a run.
const char* k_options =
    "vesper:node-id=00112233445566778899aabbccddeeff00112233;"
    "vesper:private-key=4444444444444444444444444444444444444444444444444444444444444444;"
    "vesper:drbg-seed=0123456789abcdef0123456789abcdef0123456789abcdef";

struct Bridge {
  std::unique_ptr<Child> child;
  uint16_t port = 0;
  std::string cert;
};

Bridge StartBridge(const Scratch& dir, const std::string& name, const ClosingOrPort& orport,
                   const std::string& redis_url, int first_cpu = -1, int cpus = 0) {
  std::vector<std::string> argv = {VESPERPROXY_BIN};
  if (!redis_url.empty()) argv.insert(argv.end(), {"-vesper-replayRedis", redis_url});
  Bridge b;
  b.child = std::make_unique<Child>(argv,
                                    std::map<std::string, std::string>{
                                        {"TOR_PT_MANAGED_TRANSPORT_VER", "1"},
                                        {"TOR_PT_EXIT_ON_STDIN_CLOSE", "1"},
                                        {"TOR_PT_STATE_LOCATION", dir.path + "/" + name},
                                        {"TOR_PT_SERVER_TRANSPORTS", "vesper"},
                                        {"TOR_PT_SERVER_BINDADDR", "vesper-127.0.0.1:0"},
                                        {"TOR_PT_SERVER_TRANSPORT_OPTIONS", k_options},
                                        {"TOR_PT_ORPORT", orport.Addr()},
                                    },
                                    first_cpu, cpus);
  std::string out = b.child->ReadUntil("SMETHODS DONE\n");
  // SMETHOD vesper 127.0.0.1:PORT ARGS:cert=...,iat-mode=0
  size_t at = out.find("SMETHOD vesper 127.0.0.1:");
  if (at == std::string::npos) throw std::runtime_error("no SMETHOD: " + out);
  b.port = uint16_t(std::stoi(out.substr(at + 25)));
  size_t c = out.find("cert=", at) + 5;
  b.cert = out.substr(c, out.find_first_of(",\n", c) - c);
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

struct Redis {
  std::unique_ptr<Child> child;
  std::string url;
};

Redis StartRedis(const Scratch& dir) {
  uint16_t port = FreePort();
  Redis r;
  r.child = std::make_unique<Child>(
      std::vector<std::string>{"redis-server", "--port", std::to_string(port), "--bind",
                               "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", dir.path},
      std::map<std::string, std::string>{});
  if (!WaitListening(port)) throw std::runtime_error("redis-server did not listen");
  r.url = "redis://127.0.0.1:" + std::to_string(port);
  return r;
}

void BmHandshake(benchmark::State& state) {
  const bool shared = state.range(0) == 1;
  if (!HaveProgram("redis-server")) {
    state.SkipWithError("redis-server is not installed");
    return;
  }
  Scratch dir;
  ClosingOrPort orport;
  Redis redis;
  if (shared) redis = StartRedis(dir);
  auto bridge = StartBridge(dir, "bridge", orport, shared ? redis.url : "");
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
  Scratch dir;
  ClosingOrPort orport;
  auto redis = StartRedis(dir);
  std::vector<Bridge> bs;
  for (int i = 0; i < bridges; ++i) {
    bs.push_back(
        StartBridge(dir, "b" + std::to_string(i), orport, redis.url, i * k_cpus_each, k_cpus_each));
  }
  uint16_t front = FreePort();
  std::string cfg =
      "global\n  maxconn 4096\ndefaults\n  mode tcp\n  timeout connect 2s\n"
      "  timeout client 30s\n  timeout server 30s\nfrontend front\n"
      "  bind 127.0.0.1:" +
      std::to_string(front) +
      "\n  default_backend bridges\nbackend bridges\n  balance roundrobin\n";
  for (size_t i = 0; i < bs.size(); ++i) {
    cfg += "  server b" + std::to_string(i) + " 127.0.0.1:" + std::to_string(bs[i].port) + "\n";
  }
  std::ofstream(dir.path + "/haproxy.cfg") << cfg;
  // HAProxy on CPUs of its own, so that it is the same in both rows.
  Child haproxy({"haproxy", "-db", "-f", dir.path + "/haproxy.cfg"}, {}, 2 * k_cpus_each, 2);
  if (!WaitListening(front)) {
    state.SkipWithError("haproxy did not listen");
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
