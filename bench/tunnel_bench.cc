// Tunnel throughput: the built program run as Tor runs it, a client-mode
// process (SOCKS5 port) and a server-mode process whose ORPort is a sink of
// this benchmark's own, against raw loopback TCP to the same sink in the
// same run, and against a plain userspace relay (socat with 32 KB buffers,
// the baseline of one extra hop; skipped when socat is not installed).
// Reported per transport for 1 and 8 streams at once: raw_MBps,
// relay_MBps, tunnel_MBps, x_raw and x_relay (tunnel throughput as a ratio),
// and the CPU seconds per GB carried of the client and bridge processes
// (from wait4's rusage). Also the handshake rate of one bridge process per
// transport.
// To add a transport, add a line to kTransports.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ranges>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp.h"
#include "transports/registry.h"

namespace {

using Clock = std::chrono::steady_clock;

struct TunnelTransport {
  const char* name;
  // The SOCKS5 credentials Tor would send (transport arguments), if any.
  const char* socksUser;
  const char* socksPass;
  // Bridge options, as TOR_PT_SERVER_TRANSPORT_OPTIONS, if any.
  const char* serverOptions;
};

const TunnelTransport kTransports[] = {
    {"brume", "", "", ""},
    {"nimbus", "", "", ""},
    // A fixed bridge identity, so that the certificate is known in advance.
    {"vesper",
     "cert=ABEiM0RVZneImaq7zN3u/wARIjP/LuRWAewbZzEMd5BARYWuaXMx7uHB+M8kGXMcH/8+aw;iat-mode=0", "",
     "vesper:node-id=00112233445566778899aabbccddeeff00112233;"
     "vesper:private-key=4444444444444444444444444444444444444444444444444444444444444444;"
     "vesper:drbg-seed=0123456789abcdef0123456789abcdef0123456789abcdef"},
};

[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void tune(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int connectTo(const std::string& hostport) {
  size_t colon = hostport.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(std::stoi(hostport.substr(colon + 1))));
  inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  tune(fd);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("connect " + hostport);
  return fd;
}

bool sendAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w;
    n -= size_t(w);
  }
  return true;
}
bool recvAll(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    ssize_t r = recv(fd, b, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

// A loopback TCP service playing the bridge's ORPort: one thread per
// connection runs `serve` on it.
class Service {
 public:
  Service(int backlog, std::function<void(int)> serve) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd_, backlog) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      die("loopback service");
    }
    addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    acceptor_ = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (stop_) return;
          continue;
        }
        tune(c);
        std::lock_guard lock(mu_);
        conns_.push_back(c);
        workers_.emplace_back(serve, c);
      }
    });
  }
  ~Service() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    close(fd_);
    for (int c : conns_) shutdown(c, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    for (int c : conns_) close(c);
  }
  const std::string& Addr() const { return addr_; }

 private:
  int fd_;
  std::string addr_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

// Each connection announces a byte count (8 bytes, big-endian), sends that
// many bytes, and gets one byte back once they have all arrived.
class Sink : public Service {
 public:
  Sink() : Service(64, serve) {}

 private:
  static void serve(int c) {
    uint8_t hdr[8];
    if (!recvAll(c, hdr, 8)) return;
    uint64_t want = 0;
    for (uint8_t b : hdr) want = want << 8 | b;
    std::vector<uint8_t> buf(1 << 18);
    while (want > 0) {
      ssize_t r = recv(c, buf.data(), std::min<uint64_t>(buf.size(), want), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      want -= uint64_t(r);
    }
    uint8_t ack = 1;
    sendAll(c, &ack, 1);
    recv(c, buf.data(), 1, 0);  // until the sender goes
  }
};

// Sends back whatever it receives.
class Echo : public Service {
 public:
  Echo() : Service(1024, serve) {}

 private:
  static void serve(int c) {
    uint8_t buf[4096];
    for (;;) {
      ssize_t r = recv(c, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || !sendAll(c, buf, size_t(r))) return;
    }
  }
};

// The program started as Tor starts it. Its standard input is a pipe held
// here: closing it ends the program (TOR_PT_EXIT_ON_STDIN_CLOSE=1).
class Pt {
 public:
  Pt(std::map<std::string, std::string> env, const std::string& done) {
    env["TOR_PT_MANAGED_TRANSPORT_VER"] = "1";
    env["TOR_PT_EXIT_ON_STDIN_CLOSE"] = "1";
    char tmpl[] = "/tmp/vp-tunnel-bench.XXXXXX";
    if (!mkdtemp(tmpl)) die("mkdtemp");
    dir_ = tmpl;
    env["TOR_PT_STATE_LOCATION"] = dir_ + "/state";
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe");
    pid_ = fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> envp;
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      char arg0[] = "vesperproxy";
      char* argv[] = {arg0, nullptr};
      execve(VESPERPROXY_BIN, argv, envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    auto until = Clock::now() + std::chrono::seconds(10);
    char buf[4096];
    while (out_.find(done) == std::string::npos) {
      pollfd p{stdout_, POLLIN, 0};
      if (Clock::now() > until || poll(&p, 1, 100) < 0) break;
      if (p.revents == 0) continue;
      ssize_t r = read(stdout_, buf, sizeof buf);
      if (r <= 0) break;
      out_.append(buf, size_t(r));
    }
    if (out_.find(done) == std::string::npos) {
      Stop();
      throw std::runtime_error("no " + done + " from the program: " + out_);
    }
  }
  ~Pt() { Stop(); }

  // The address field `field` of the first line starting with `prefix`.
  std::string Field(const std::string& prefix, int field) const {
    size_t at = out_.find(prefix);
    if (at == std::string::npos) throw std::runtime_error("no " + prefix + " line: " + out_);
    std::string line = out_.substr(at, out_.find('\n', at) - at);
    size_t pos = 0;
    for (int i = 0; i < field; i++) pos = line.find(' ', pos) + 1;
    return line.substr(pos, line.find(' ', pos) - pos);
  }

  pid_t Pid() const { return pid_; }

  // Ends the program as Tor does and returns its CPU seconds.
  double Stop() {
    if (pid_ <= 0) return cpu_;
    close(stdin_);
    rusage ru{};
    int status = 0;
    auto until = Clock::now() + std::chrono::seconds(5);
    while (wait4(pid_, &status, WNOHANG, &ru) == 0) {
      if (Clock::now() > until) {
        kill(pid_, SIGKILL);
        wait4(pid_, &status, 0, &ru);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pid_ = -1;
    close(stdout_);
    std::filesystem::remove_all(dir_);
    cpu_ = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return cpu_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string dir_, out_;
  double cpu_ = 0;
};

// socat relaying a free loopback port to `target`, one child per
// connection; ready once it accepts.
class Relay {
 public:
  explicit Relay(const std::string& target) {
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
    const int port = ntohs(sa.sin_port);
    close(probe);
    addr_ = "127.0.0.1:" + std::to_string(port);
    std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
    std::string connect = "TCP:" + target;
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 2);
      execlp("socat", "socat", "-b", "32768", listen.c_str(), connect.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200; i++) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sa.sin_port = htons(uint16_t(port));
      bool ok = connect_(fd, sa);
      close(fd);
      if (ok) return;
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Relay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Running() const { return pid_ > 0; }
  const std::string& Addr() const { return addr_; }

 private:
  static bool connect_(int fd, const sockaddr_in& sa) {
    return connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  }
  pid_t pid_ = -1;
  std::string addr_;
};

int socksConnect(const std::string& socks, const std::string& target, const TunnelTransport& t) {
  int fd = connectTo(socks);
  const std::string user = t.socksUser;
  const bool auth = !user.empty();
  // Tor sends a lone NUL as the password when the arguments fit in the username.
  const std::string pass = *t.socksPass || !auth ? t.socksPass : std::string(1, '\0');
  uint8_t hello[] = {5, 1, uint8_t(auth ? 2 : 0)};
  uint8_t ans[10];
  if (!sendAll(fd, hello, 3) || !recvAll(fd, ans, 2)) die("socks greeting");
  if (auth) {
    std::string a = "\x01" + std::string(1, char(user.size())) + user +
                    std::string(1, char(pass.size())) + pass;
    if (!sendAll(fd, a.data(), a.size()) || !recvAll(fd, ans, 2) || ans[1] != 0) die("socks auth");
  }
  size_t colon = target.rfind(':');
  uint16_t port = uint16_t(std::stoi(target.substr(colon + 1)));
  uint8_t req[10] = {5, 1, 0, 1, 0, 0, 0, 0, uint8_t(port >> 8), uint8_t(port)};
  inet_pton(AF_INET, target.substr(0, colon).c_str(), req + 4);
  if (!sendAll(fd, req, 10) || !recvAll(fd, ans, 10) || ans[1] != 0) die("socks request");
  return fd;
}

// Sends `perStream` bytes on every connection at once; returns the seconds
// until the sink has acknowledged them all.
double pump(const std::vector<int>& fds, uint64_t perStream) {
  static const std::vector<uint8_t> chunk = [] {
    std::vector<uint8_t> c(1 << 20);
    for (size_t i = 0; i < c.size(); i++) c[i] = uint8_t(i * 2654435761u >> 13);
    return c;
  }();
  std::atomic<bool> go{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int fd : fds) {
    threads.emplace_back([&, fd] {
      while (!go) std::this_thread::yield();
      uint8_t hdr[8];
      for (int i = 0; i < 8; i++) hdr[i] = uint8_t(perStream >> (56 - 8 * i));
      bool ok = sendAll(fd, hdr, 8);
      for (uint64_t left = perStream; ok && left > 0;) {
        size_t n = std::min<uint64_t>(left, chunk.size());
        ok = sendAll(fd, chunk.data(), n);
        left -= n;
      }
      uint8_t ack;
      if (!ok || !recvAll(fd, &ack, 1)) failed++;
    });
  }
  auto t0 = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed > 0) throw std::runtime_error("a stream failed");
  return secs;
}

std::map<std::string, std::string> bridgeEnv(const TunnelTransport& t, const std::string& orport) {
  std::map<std::string, std::string> env = {
      {"TOR_PT_SERVER_TRANSPORTS", t.name},
      {"TOR_PT_SERVER_BINDADDR", std::string(t.name) + "-127.0.0.1:0"},
      {"TOR_PT_ORPORT", orport}};
  if (*t.serverOptions) env["TOR_PT_SERVER_TRANSPORT_OPTIONS"] = t.serverOptions;
  return env;
}

// A bridge in front of `orport` and a client, both running.
struct TunnelPair {
  TunnelPair(const TunnelTransport& t, const std::string& orport)
      : bridge(bridgeEnv(t, orport), "SMETHODS DONE\n"),
        client({{"TOR_PT_CLIENT_TRANSPORTS", t.name}}, "CMETHODS DONE\n"),
        bridgeAddr(bridge.Field(std::string("SMETHOD ") + t.name + " ", 2)),
        socks(client.Field(std::string("CMETHOD ") + t.name + " ", 3)) {}
  Pt bridge, client;
  std::string bridgeAddr, socks;
};

void BM_Tunnel(benchmark::State& state, const TunnelTransport& t) {
  const int streams = int(state.range(0));
  const uint64_t total = uint64_t(1) << 30;  // 1 GiB per measurement
  const uint64_t perStream = total / uint64_t(streams);
  double rawSecs = 0, relaySecs = 0, tunSecs = 0, clientCpu = 0, bridgeCpu = 0;
  bool haveRelay = true;
  try {
    for (auto _ : state) {
      Sink sink;
      std::vector<int> raw;
      for (int i = 0; i < streams; i++) raw.push_back(connectTo(sink.Addr()));
      rawSecs += pump(raw, perStream);
      for (int fd : raw) close(fd);

      {
        Relay relay(sink.Addr());
        if (relay.Running()) {
          std::vector<int> relayed;
          for (int i = 0; i < streams; i++) relayed.push_back(connectTo(relay.Addr()));
          relaySecs += pump(relayed, perStream);
          for (int fd : relayed) close(fd);
        } else {
          haveRelay = false;
        }
      }

      TunnelPair p(t, sink.Addr());
      std::vector<int> tun;
      for (int i = 0; i < streams; i++) tun.push_back(socksConnect(p.socks, p.bridgeAddr, t));
      double secs = pump(tun, perStream);
      tunSecs += secs;
      state.SetIterationTime(secs);
      for (int fd : tun) close(fd);
      clientCpu += p.client.Stop();
      bridgeCpu += p.bridge.Stop();
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const double gb = double(total) * double(state.iterations()) / 1e9;
  const double mb = gb * 1e3;
  state.SetBytesProcessed(int64_t(total) * state.iterations());
  state.counters["raw_MBps"] = mb / rawSecs;
  state.counters["tunnel_MBps"] = mb / tunSecs;
  state.counters["x_raw"] = rawSecs / tunSecs;
  if (haveRelay) {
    state.counters["relay_MBps"] = mb / relaySecs;
    state.counters["x_relay"] = relaySecs / tunSecs;
  }
  state.counters["client_cpu_s_per_GB"] = clientCpu / gb;
  state.counters["bridge_cpu_s_per_GB"] = bridgeCpu / gb;
}

bool pingPong(int fd) {
  uint8_t b = 7;
  return sendAll(fd, &b, 1) && recvAll(fd, &b, 1);
}

// One byte there and back through the tunnel; `t` null: straight to the echo.
void BM_PingPong(benchmark::State& state, const TunnelTransport* t) {
  try {
    Echo echo;
    std::optional<TunnelPair> p;
    if (t) p.emplace(*t, echo.Addr());
    int fd = t ? socksConnect(p->socks, p->bridgeAddr, *t) : connectTo(echo.Addr());
    for (auto _ : state) {
      if (!pingPong(fd)) {
        state.SkipWithError("echo failed");
        break;
      }
    }
    close(fd);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// Resident KB of a running process.
double rssKbOf(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::atof(line + 6);
  }
  std::fclose(f);
  return kb;
}

// Resident memory of both processes per established tunnel, 1000 open, each
// having carried one byte each way.
void BM_IdleMemory(benchmark::State& state, const TunnelTransport& t) {
  constexpr int conns = 1000;
  try {
    for (auto _ : state) {
      Echo echo;
      TunnelPair p(t, echo.Addr());
      const double before = rssKbOf(p.bridge.Pid()) + rssKbOf(p.client.Pid());
      std::vector<int> fds;
      for (int i = 0; i < conns; i++) {
        fds.push_back(socksConnect(p.socks, p.bridgeAddr, t));
        if (!pingPong(fds.back())) throw std::runtime_error("echo failed");
      }
      const double after = rssKbOf(p.bridge.Pid()) + rssKbOf(p.client.Pid());
      state.counters["KB_per_conn_both_procs"] = (after - before) / conns;
      for (int fd : fds) close(fd);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// CPU seconds used so far by a running process.
double cpuOf(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  unsigned long utime = 0, stime = 0;
  // Fields after the command: state, then 10 numbers, then utime and stime.
  if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                        &stime) != 2) {
    return 0;
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Handshakes per second that one bridge process completes, with as many
// clients at once as the benchmark's argument, each dialling through the
// transport's own client factory and closing at once; and the bridge's CPU
// per handshake (compare with the key exchange primitives of handshake_bench).
void BM_HandshakeRate(benchmark::State& state, const TunnelTransport& t) {
  const int clients = int(state.range(0));
  constexpr int perClient = 100;
  std::atomic<int> done{0}, failed{0};
  double bridgeCpu = 0, secs = 0;
  try {
    vp::transports::Init();
    auto transport = vp::transports::Get(t.name);
    if (!transport) throw std::runtime_error(std::string("no transport ") + t.name);
    auto factory = *transport->ClientFactory("");
    vp::Args args;
    for (std::string_view kv :
         std::views::split(std::string_view(t.socksUser), ';') |
             std::views::transform([](auto r) { return std::string_view(r); })) {
      if (auto eq = kv.find('='); eq != std::string_view::npos) {
        args.Add(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
      }
    }
    auto parsed = factory->ParseArgs(args);
    if (!parsed) throw std::runtime_error(parsed.error().Message());
    for (auto _ : state) {
      Sink sink;
      Pt bridge(bridgeEnv(t, sink.Addr()), "SMETHODS DONE\n");
      const std::string addr = bridge.Field(std::string("SMETHOD ") + t.name + " ", 2);
      const double cpu0 = cpuOf(bridge.Pid());
      auto t0 = Clock::now();
      std::vector<std::thread> threads;
      for (int c = 0; c < clients; c++) {
        threads.emplace_back([&] {
          boost::asio::io_context ctx(1);
          boost::asio::co_spawn(
              ctx,
              [&]() -> boost::asio::awaitable<void> {
                for (int i = 0; i < perClient; i++) {
                  auto conn = co_await factory->Dial("tcp", addr, vp::net::DirectDialer(), *parsed);
                  if (!conn) {
                    failed++;
                    continue;
                  }
                  (*conn)->Close();
                  done++;
                }
              },
              boost::asio::detached);
          ctx.run();
        });
      }
      for (auto& th : threads) th.join();
      secs += std::chrono::duration<double>(Clock::now() - t0).count();
      state.SetIterationTime(secs);
      bridgeCpu += cpuOf(bridge.Pid()) - cpu0;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  state.counters["handshakes_per_s"] = double(done.load()) / secs;
  state.counters["bridge_cpu_us_per_handshake"] = 1e6 * bridgeCpu / std::max(1, done.load());
  state.counters["failed"] = failed.load();
}

const bool registered = [] {
  benchmark::RegisterBenchmark("PingPong/raw", BM_PingPong, nullptr)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  for (const auto& t : kTransports) {
    benchmark::RegisterBenchmark((std::string("PingPong/") + t.name).c_str(), BM_PingPong, &t)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("IdleMemory/") + t.name).c_str(), BM_IdleMemory, t)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Tunnel/") + t.name).c_str(), BM_Tunnel, t)
        ->Arg(1)
        ->Arg(8)
        ->Iterations(2)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("HandshakeRate/") + t.name).c_str(), BM_HandshakeRate,
                                 t)
        ->Arg(1)
        ->Arg(int(std::max(1u, std::thread::hardware_concurrency())))
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
