// Tunnel benchmarks: the built program run as Tor runs it (a client-mode
// process with its SOCKS5 port and a server-mode process in front of an
// ORPort of this benchmark's own), side by side in one run with raw loopback
// TCP, a plain userspace relay (socat, the cost of one extra hop), stunnel
// (TLS 1.3, AES-256-GCM) and shadowsocks-libev (ss-local offering SOCKS5 and
// ss-server; chacha20-ietf-poly1305 and aes-256-gcm). Every tunnel is two
// processes on loopback random ports, started here and stopped by pid; a row
// whose program is not installed is skipped.
//
// Per row:
//   Throughput/<row>/<streams>  MB/s with 1, 8, 64 and 256 streams at once, raw TCP's
//                               MB/s in the same call, and the CPU seconds
//                               per GB of payload of the tunnel's processes
//   RoundTrip/<row>             median 1-byte ping-pong, minus raw TCP's
//   RoundTripUnderLoad/<row>    p50/p99/p99.9 of 1-byte ping-pongs through
//                               one tunnel while 8 others of the same pair
//                               carry bulk transfers
//   Handshakes/<row>            tunnels opened and carrying a first byte per
//                               second, one at a time, and per CPU second
//                               of both ends and of the server end alone
//   IdleMemory/<row>            resident MB per 1000 idle tunnels at 1000,
//                               2000, 5000 and 10,000 tunnels (fewer when the
//                               descriptor limit cannot be raised that far)
//   IdleWakeups/<row>           wake-ups per second of each process with no
//                               tunnel and with 1000 idle tunnels
//   MemoryBack/<row>            resident MB of each process before, at the
//                               peak of 5000 tunnels carrying 64 KiB each way,
//                               and after they have all closed
// and HandshakeRate/<transport>/<clients>, one bridge process alone with the
// transport's own client factory in this process.
//
// VP_TUNNEL_BENCH_MB (payload per throughput measurement, default 1024) and
// VP_TUNNEL_BENCH_IDLE (the largest idle count, default 10000) shrink a run.
// VP_TUNNEL_BENCH_HOLD=S keeps the idle tunnels open S seconds after the last
// count, for a profiler to attach.
// The vesper-tunnel row is vesper again, through the standalone program's
// plain TCP listener instead of a SOCKS5 request.
//
// To add a row, add a line to Rows().
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/dialer.h"
#include "support/daemon.h"
#include "support/pt.h"
#include "support/tunnel.h"
#include "transports/registry.h"

namespace {

using vp::testing::ChildrenOf;
using vp::testing::RecvAll;
using vp::testing::SendAll;

using Clock = std::chrono::steady_clock;

struct TunnelTransport {
  const char* name;
  // The bridge line's transport arguments, which Tor packs into the SOCKS5
  // credentials, if any.
  const char* socks_args;
  // Bridge options, as TOR_PT_SERVER_TRANSPORT_OPTIONS, if any.
  const char* server_options;
};

const TunnelTransport kTransports[] = {
    {"brume", "", ""},
    {"nimbus", "", ""},
    // A fixed bridge identity, so that the certificate is known in advance.
    {"vesper",
     "cert=ABEiM0RVZneImaq7zN3u/wARIjP/LuRWAewbZzEMd5BARYWuaXMx7uHB+M8kGXMcH/8+aw;iat-mode=0",
     "vesper:node-id=00112233445566778899aabbccddeeff00112233;"
     "vesper:private-key=4444444444444444444444444444444444444444444444444444444444444444;"
     "vesper:drbg-seed=0123456789abcdef0123456789abcdef0123456789abcdef"},
};

[[noreturn]] void Die(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

uint64_t EnvOr(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::stoull(v) : fallback;
}

// Every tunnel holds two descriptors per stream in each of its processes, and
// so does this process (the stream's end and the echo's end): the hard
// limit, which only a privileged process can raise, bounds the idle counts.
rlim_t RaiseFdLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

int MaxTunnels() {
  const uint64_t want = EnvOr("VP_TUNNEL_BENCH_IDLE", 10000);
  const uint64_t limit = RaiseFdLimit();
  // stunnel refuses clients beyond 125/256 of its own descriptor limit.
  const uint64_t room = std::min((limit - 256) / 2, limit * 125 / 256 - 16);
  return int(std::min(want, room));
}

void Tune(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int ConnectTo(const std::string& hostport) {
  vp::testing::Sock s = vp::testing::Sock::Connect(hostport);
  if (!s.Ok()) Die("connect " + hostport);
  const int fd = s.Release();
  Tune(fd);
  return fd;
}

std::string Loopback(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

bool PingPong(int fd) {
  uint8_t b = 7;
  return SendAll(fd, std::span(&b, 1)) && RecvAll(fd, std::span(&b, 1));
}

// --- what the tunnels' processes use, from /proc ---

// CPU seconds of a process, its reaped children and its live children (socat
// forks one child per connection).
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  unsigned long utime = 0, stime = 0;
  long cutime = 0, cstime = 0;
  // After the command: state, then 10 numbers, then utime, stime, cutime, cstime.
  if (std::sscanf(stat.c_str() + paren + 2,
                  "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu %ld %ld", &utime, &stime,
                  &cutime, &cstime) != 4) {
    return 0;
  }
  double secs = double(utime + stime + cutime + cstime) / double(sysconf(_SC_CLK_TCK));
  for (pid_t kid : ChildrenOf(pid)) secs += CpuSeconds(kid);
  return secs;
}

double CpuSeconds(const std::vector<pid_t>& pids) {
  double secs = 0;
  for (pid_t p : pids) secs += CpuSeconds(p);
  return secs;
}

// Resident MB (10^6 bytes) of a running process: all of it (VmRSS), or
// only its anonymous part (RssAnon: heap, stacks), leaving out the pages of
// the program and its libraries, which the first tunnels fault in once and
// which are shared with every other process that maps them.
double StatusMb(pid_t pid, std::string_view field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) * 1024 / 1e6;
  }
  return 0;
}

double RssMb(pid_t pid) {
  return StatusMb(pid, "VmRSS:");
}

double RssMb(const std::vector<pid_t>& pids) {
  double mb = 0;
  for (pid_t p : pids) mb += RssMb(p);
  return mb;
}

double AnonMb(const std::vector<pid_t>& pids) {
  double mb = 0;
  for (pid_t p : pids) mb += StatusMb(p, "RssAnon:");
  return mb;
}

int OpenFds(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return 0;
  int n = 0;
  while (readdir(d)) n++;
  closedir(d);
  return n - 2;
}

// --- loopback services playing the far end ---

// Each connection announces a byte count (8 bytes, big-endian), sends that
// many bytes, and gets one byte back once they have all arrived.
class Sink final : public vp::testing::Service {
 public:
  Sink() { Start(); }
  ~Sink() override { Stop(); }

 protected:
  void Serve(vp::testing::Sock& s) override {
    const int c = s.Fd();
    Tune(c);
    uint8_t hdr[8];
    if (!RecvAll(c, hdr)) return;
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
    SendAll(c, std::span(&ack, 1));
    recv(c, buf.data(), 1, 0);  // until the sender goes
  }
};

// Sends back whatever it receives, on any number of connections from one
// thread; a connection whose peer does not read stops being read until its
// backlog has gone out.
class Echo {
 public:
  Echo() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd_, 4096) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      Die("echo service");
    }
    addr_ = Loopback(ntohs(sa.sin_port));
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Watch(fd_, EPOLLIN, EPOLL_CTL_ADD);
    Watch(wake_, EPOLLIN, EPOLL_CTL_ADD);
    thread_ = std::thread([this] { Run(); });
  }
  ~Echo() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = write(wake_, &one, sizeof one);
    thread_.join();
    for (auto& [c, pending] : conns_) close(c);
    close(fd_);
    close(wake_);
    close(ep_);
  }
  const std::string& Addr() const { return addr_; }

 private:
  void Watch(int fd, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(ep_, op, fd, &ev);
  }
  void Drop(int c) {
    epoll_ctl(ep_, EPOLL_CTL_DEL, c, nullptr);
    close(c);
    conns_.erase(c);
  }
  // Writes what it can of `data`; the rest waits in the connection's backlog.
  void Answer(int c, const uint8_t* data, size_t n) {
    ssize_t w = send(c, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno != EAGAIN) return Drop(c);
    size_t sent = w < 0 ? 0 : size_t(w);
    if (sent < n) {
      conns_[c].assign(data + sent, data + n);
      Watch(c, EPOLLOUT, EPOLL_CTL_MOD);
    }
  }
  void Run() {
    std::vector<uint8_t> buf(1 << 16);
    epoll_event evs[256];
    for (;;) {
      int n = epoll_wait(ep_, evs, 256, 1000);
      for (int i = 0; i < n; i++) {
        const int c = evs[i].data.fd;
        if (c == wake_) return;
        if (c == fd_) {
          for (int a; (a = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
            int one = 1;
            setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            conns_[a];
            Watch(a, EPOLLIN, EPOLL_CTL_ADD);
          }
          continue;
        }
        auto it = conns_.find(c);
        if (it == conns_.end()) continue;
        if (!it->second.empty()) {
          std::vector<uint8_t> backlog = std::move(it->second);
          it->second.clear();
          Watch(c, EPOLLIN, EPOLL_CTL_MOD);
          Answer(c, backlog.data(), backlog.size());
          continue;
        }
        ssize_t r = recv(c, buf.data(), buf.size(), 0);
        if (r < 0 && errno == EAGAIN) continue;
        if (r <= 0) {
          Drop(c);
          continue;
        }
        Answer(c, buf.data(), size_t(r));
      }
    }
  }

  int fd_, ep_, wake_;
  std::string addr_;
  std::unordered_map<int, std::vector<uint8_t>> conns_;
  std::thread thread_;
};

// Sends `bytes` on each connection and reads as many back from the echo, on
// all of them at once; false if one failed or 60 s passed.
bool ExchangeAll(const std::vector<int>& fds, size_t bytes) {
  static const std::vector<uint8_t> kPayload(1 << 16, 0x5a);
  struct Progress {
    size_t sent = 0, received = 0;
  };
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::unordered_map<int, Progress> progress;
  for (int fd : fds) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    progress[fd];
  }
  std::vector<uint8_t> scratch(1 << 16);
  size_t done = 0;
  bool ok = true;
  const auto until = Clock::now() + std::chrono::seconds(60);
  epoll_event evs[256];
  while (ok && done < fds.size() && Clock::now() < until) {
    int n = epoll_wait(ep, evs, 256, 100);
    for (int i = 0; i < n && ok; i++) {
      const int fd = evs[i].data.fd;
      Progress& p = progress[fd];
      if ((evs[i].events & EPOLLOUT) && p.sent < bytes) {
        ssize_t w =
            send(fd, kPayload.data(), std::min(kPayload.size(), bytes - p.sent), MSG_NOSIGNAL);
        if (w > 0) p.sent += size_t(w);
        if (w < 0 && errno != EAGAIN) ok = false;
        if (p.sent == bytes) {
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = fd;
          epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
        }
      }
      if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        ssize_t r = recv(fd, scratch.data(), scratch.size(), 0);
        if (r > 0) p.received += size_t(r);
        if (r == 0 || (r < 0 && errno != EAGAIN)) ok = false;
        if (p.received >= bytes) {
          epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          done++;
        }
      }
    }
  }
  close(ep);
  for (int fd : fds) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return ok && done == fds.size();
}

// --- the processes of a tunnel ---

// The descriptor limit a tunnel's processes start under: the hard one,
// which this process has raised its own to.
std::pair<uint64_t, uint64_t> FdLimit() {
  const uint64_t limit = RaiseFdLimit();
  return {limit, limit};
}

// A program run for a benchmark with its output in a log file, on a port
// chosen for it (`argv_for(port)`), stopped by its pid.
std::unique_ptr<vp::testing::Daemon> StartDaemon(
    const std::function<std::vector<std::string>(uint16_t)>& argv_for, const std::string& log,
    uint16_t* port) {
  std::string why;
  auto d =
      vp::testing::Daemon::StartOnFreePort(argv_for, log, &why, port, {.raise_fd_limit = true});
  if (!d) throw std::runtime_error(why);
  return d;
}

// The program started as Tor starts it, without its log file; closing its
// standard input ends it.
vp::testing::PtProcess StartQuietPt(const vp::testing::ScratchDir& dir, const std::string& name,
                                    std::map<std::string, std::string> env,
                                    const std::string& done) {
  vp::testing::SpawnOptions o;
  o.env = std::move(env);
  o.nofile_limit = FdLimit();
  // VP_BENCH_PT_ARGS: flags for the program, space-separated (the same rows
  // with -noSandbox, say).
  if (const char* extra = std::getenv("VP_BENCH_PT_ARGS")) {
    std::istringstream words(extra);
    for (std::string w; words >> w;) o.args.push_back(w);
  }
  auto pt = vp::testing::StartPtWith(dir, name, std::move(o), done, false);
  if (pt.proc->Stdout().find(done) == std::string::npos) {
    throw std::runtime_error("no " + done + " from the program: " + pt.proc->Describe());
  }
  return pt;
}

// vesper-tunnel, and the address it listens on.
std::unique_ptr<vp::testing::Process> StartTunnel(std::vector<std::string> args,
                                                  std::string* addr) {
  vp::testing::SpawnOptions o;
  o.args = std::move(args);
  o.nofile_limit = FdLimit();
  auto p = vp::testing::StartTunnelWith(std::move(o));
  *addr = vp::testing::ListenAddr(*p);
  if (addr->empty()) throw std::runtime_error("vesper-tunnel never listened: " + p->Describe());
  return p;
}

// A SOCKS5 CONNECT through `socks` as Tor makes it, `args` packed into the
// credentials; the stream, or an exception.
int Socks5Connect(const std::string& socks, const std::string& target, const std::string& args) {
  auto c = vp::testing::TorSocks5Connect(socks, target, args);
  if (c.reply != 0) Die("socks request to " + target + ": reply " + std::to_string(c.reply));
  const int fd = c.sock.Release();
  Tune(fd);
  return fd;
}

// Streams open through a tunnel, closed however a measurement ends.
struct Streams {
  Streams() = default;
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;
  ~Streams() { CloseAll(); }
  void CloseAll() {
    for (int fd : fds) close(fd);
    fds.clear();
  }
  std::vector<int> fds;
};

// A way from this process to a fixed target, as a stream per Open.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual int Open() = 0;
  // The tunnel's processes, empty for raw TCP.
  virtual std::vector<pid_t> Pids() const = 0;
};

class RawTcp : public Tunnel {
 public:
  explicit RawTcp(std::string target) : target_(std::move(target)) {}
  int Open() override { return ConnectTo(target_); }
  std::vector<pid_t> Pids() const override { return {}; }

 private:
  std::string target_;
};

// socat with 32 KB buffers, one child per connection.
class SocatRelay : public Tunnel {
 public:
  explicit SocatRelay(const std::string& target) {
    const std::string socat = vp::testing::FindProgram("socat");
    if (socat.empty()) throw std::runtime_error("socat is not installed");
    uint16_t port = 0;
    relay_ = StartDaemon(
        [&](uint16_t port) -> std::vector<std::string> {
          return {socat, "-b", "32768",
                  "TCP-LISTEN:" + std::to_string(port) +
                      ",bind=127.0.0.1,reuseaddr,fork,backlog=4096,nodelay",
                  "TCP:" + target + ",nodelay"};
        },
        "/dev/null", &port);
    addr_ = Loopback(port);
  }
  int Open() override { return ConnectTo(addr_); }
  std::vector<pid_t> Pids() const override { return {relay_->Pid()}; }

 private:
  std::string addr_;
  std::unique_ptr<vp::testing::Daemon> relay_;
};

// A throw-away self-signed ECDSA P-256 certificate, made once per run.
const std::string& StunnelCert() {
  static vp::testing::ScratchDir dir;
  static const std::string kPem = [] {
    const std::string openssl = vp::testing::FindProgram("openssl");
    const std::string pem = dir.Join("bench.pem");
    const std::string cmd = openssl +
                            " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                            "-days 2 -subj /CN=tunnel-bench -keyout " +
                            pem + " -out " + pem + " >/dev/null 2>&1";
    if (openssl.empty() || std::system(cmd.c_str()) != 0) {
      throw std::runtime_error("openssl could not make a certificate");
    }
    return pem;
  }();
  return kPem;
}

// stunnel client and server: TLS 1.3 with AES-256-GCM only, no session
// resumption (every tunnel pays a full handshake, as vesper's do), TCP_NODELAY
// on every socket as the program sets it.
class Stunnel : public Tunnel {
 public:
  explicit Stunnel(const std::string& target) {
    const std::string stunnel = vp::testing::FindProgram("stunnel");
    if (stunnel.empty()) throw std::runtime_error("stunnel is not installed");
    const std::string& pem = StunnelCert();
    const std::string common =
        "foreground = yes\npid =\ndebug = 3\n"
        "[tunnel]\nsslVersionMin = TLSv1.3\nciphersuites = TLS_AES_256_GCM_SHA384\n"
        "sessionResume = no\nTIMEOUTclose = 0\n"
        "socket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n";
    uint16_t server_port = 0, client_port = 0;
    server_ = StartDaemon(
        [&](uint16_t port) -> std::vector<std::string> {
          return {stunnel, dir_.Write("server.conf", common + "accept = " + Loopback(port) +
                                                         "\nconnect = " + target + "\ncert = " +
                                                         pem + "\nkey = " + pem + "\n")};
        },
        dir_.Join("server.log"), &server_port);
    client_ = StartDaemon(
        [&](uint16_t port) -> std::vector<std::string> {
          return {stunnel,
                  dir_.Write("client.conf", common + "client = yes\naccept = " + Loopback(port) +
                                                "\nconnect = " + Loopback(server_port) + "\n")};
        },
        dir_.Join("client.log"), &client_port);
    addr_ = Loopback(client_port);
  }
  int Open() override { return ConnectTo(addr_); }
  std::vector<pid_t> Pids() const override { return {client_->Pid(), server_->Pid()}; }

 private:
  vp::testing::ScratchDir dir_;
  std::string addr_;
  std::unique_ptr<vp::testing::Daemon> server_, client_;  // client_ stops first
};

// ss-local (a SOCKS5 port, as the program's client mode offers) and ss-server.
class Shadowsocks : public Tunnel {
 public:
  Shadowsocks(const std::string& target, const std::string& method) : target_(target) {
    const std::string local = vp::testing::FindProgram("ss-local"),
                      server = vp::testing::FindProgram("ss-server");
    if (local.empty() || server.empty()) {
      throw std::runtime_error("shadowsocks-libev is not installed");
    }
    const std::vector<std::string> common = {"-k", "tunnel-bench-password", "-m", method,
                                             "--no-delay"};
    uint16_t server_port = 0, client_port = 0;
    server_ = StartDaemon(
        [&](uint16_t port) {
          std::vector<std::string> s = {server, "-s", "127.0.0.1", "-p", std::to_string(port)};
          s.insert(s.end(), common.begin(), common.end());
          return s;
        },
        dir_.Join("server.log"), &server_port);
    client_ = StartDaemon(
        [&](uint16_t port) {
          std::vector<std::string> c = {
              local,       "-s", "127.0.0.1",         "-p", std::to_string(server_port), "-b",
              "127.0.0.1", "-l", std::to_string(port)};
          c.insert(c.end(), common.begin(), common.end());
          return c;
        },
        dir_.Join("client.log"), &client_port);
    socks_ = Loopback(client_port);
  }
  int Open() override { return Socks5Connect(socks_, target_, ""); }
  std::vector<pid_t> Pids() const override { return {client_->Pid(), server_->Pid()}; }

 private:
  vp::testing::ScratchDir dir_;
  std::string target_, socks_;
  std::unique_ptr<vp::testing::Daemon> server_, client_;
};

std::map<std::string, std::string> BridgeEnv(const TunnelTransport& t, const std::string& orport) {
  std::map<std::string, std::string> env = {
      {"TOR_PT_SERVER_TRANSPORTS", t.name},
      {"TOR_PT_SERVER_BINDADDR", std::string(t.name) + "-127.0.0.1:0"},
      {"TOR_PT_ORPORT", orport}};
  if (*t.server_options) env["TOR_PT_SERVER_TRANSPORT_OPTIONS"] = t.server_options;
  return env;
}

// Our bridge in front of the target and our client, both running.
class PtTunnel : public Tunnel {
 public:
  PtTunnel(const TunnelTransport& t, const std::string& orport)
      : t_(t),
        bridge_(StartQuietPt(dir_, "bridge", BridgeEnv(t, orport), "SMETHODS DONE\n")),
        client_(StartQuietPt(dir_, "client", {{"TOR_PT_CLIENT_TRANSPORTS", t.name}},
                             "CMETHODS DONE\n")),
        bridge_addr_(bridge_.AddrOf("SMETHOD", t.name)),
        socks_(client_.AddrOf("CMETHOD", t.name)) {}
  int Open() override { return Socks5Connect(socks_, bridge_addr_, t_.socks_args); }
  std::vector<pid_t> Pids() const override { return {client_.proc->Pid(), bridge_.proc->Pid()}; }

 private:
  const TunnelTransport& t_;
  vp::testing::ScratchDir dir_;
  vp::testing::PtProcess bridge_, client_;
  std::string bridge_addr_, socks_;
};

// vesper-tunnel: the same vesper bridge identity, but the client is a plain
// TCP listener that always reaches the server, so there is no SOCKS step.
class VesperTunnelRow : public Tunnel {
 public:
  explicit VesperTunnelRow(const std::string& target) {
    std::string server_addr;
    server_ =
        StartTunnel({"server", "--transport", "vesper", "--listen", "127.0.0.1:0", "--forward",
                     target, "--state", dir_.Join("state"), "--args", kVesperIdentity},
                    &server_addr);
    client_ = StartTunnel({"client", "--transport", "vesper", "--listen", "127.0.0.1:0",
                           "--connect", server_addr, "--args", kVesperClientArgs},
                          &addr_);
  }
  int Open() override { return ConnectTo(addr_); }
  std::vector<pid_t> Pids() const override { return {client_->Pid(), server_->Pid()}; }

 private:
  static constexpr const char* kVesperIdentity =
      "node-id=00112233445566778899aabbccddeeff00112233;"
      "private-key=4444444444444444444444444444444444444444444444444444444444444444;"
      "drbg-seed=0123456789abcdef0123456789abcdef0123456789abcdef";
  static constexpr const char* kVesperClientArgs =
      "cert=ABEiM0RVZneImaq7zN3u/wARIjP/LuRWAewbZzEMd5BARYWuaXMx7uHB+M8kGXMcH/8+aw;iat-mode=0";
  vp::testing::ScratchDir dir_;
  std::string addr_;
  std::unique_ptr<vp::testing::Process> server_, client_;  // client_ stops first
};

// Opens streams until there are `count`, each carrying one byte there and
// back, from several threads at once (the idle counts take a while one at a
// time).
void OpenMany(Tunnel& tunnel, size_t count, Streams& s) {
  std::mutex mu;
  std::string failure;
  std::vector<std::thread> threads;
  const size_t have = s.fds.size();
  std::atomic<size_t> next{have};
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      while (next++ < count) {
        int fd = -1;
        std::string why;
        try {
          fd = tunnel.Open();
          if (!PingPong(fd)) why = std::string("no echo: ") + std::strerror(errno);
        } catch (const std::exception& e) {
          why = e.what();
        }
        std::lock_guard lock(mu);
        if (fd >= 0) s.fds.push_back(fd);
        if (!why.empty()) {
          if (failure.empty()) failure = why + " (tunnel " + std::to_string(s.fds.size()) + ")";
          next = count;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  if (!failure.empty()) throw std::runtime_error(failure);
}

struct Row {
  std::string name;
  std::function<std::unique_ptr<Tunnel>(const std::string& target)> make;
  // Fork-per-connection relays and raw TCP have no memory row.
  bool memory;
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> kRows = [] {
    std::vector<Row> r = {
        {"raw", [](const std::string& a) { return std::make_unique<RawTcp>(a); }, false},
        {"socat", [](const std::string& a) { return std::make_unique<SocatRelay>(a); }, false},
        {"stunnel", [](const std::string& a) { return std::make_unique<Stunnel>(a); }, true},
        {"ss-chacha20",
         [](const std::string& a) {
           return std::make_unique<Shadowsocks>(a, "chacha20-ietf-poly1305");
         },
         true},
        {"ss-aes256gcm",
         [](const std::string& a) { return std::make_unique<Shadowsocks>(a, "aes-256-gcm"); },
         true},
    };
    for (const auto& t : kTransports) {
      r.push_back(
          {t.name, [&t](const std::string& a) { return std::make_unique<PtTunnel>(t, a); }, true});
    }
    r.push_back({"vesper-tunnel",
                 [](const std::string& a) { return std::make_unique<VesperTunnelRow>(a); }, true});
    return r;
  }();
  return kRows;
}

// Sends `per_stream` bytes on every connection at once; returns the seconds
// until the sink has acknowledged them all.
double Pump(const std::vector<int>& fds, uint64_t per_stream) {
  static const std::vector<uint8_t> kChunk = [] {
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
      for (int i = 0; i < 8; i++) hdr[i] = uint8_t(per_stream >> (56 - 8 * i));
      bool ok = SendAll(fd, hdr);
      for (uint64_t left = per_stream; ok && left > 0;) {
        size_t n = std::min<uint64_t>(left, kChunk.size());
        ok = SendAll(fd, std::span(kChunk).first(n));
        left -= n;
      }
      uint8_t ack;
      if (!ok || !RecvAll(fd, std::span(&ack, 1))) failed++;
    });
  }
  auto t0 = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed > 0) throw std::runtime_error("a stream failed");
  return secs;
}

double PumpThrough(Tunnel& tunnel, int streams, uint64_t per_stream, double* cpu) {
  Streams s;
  for (int i = 0; i < streams; i++) s.fds.push_back(tunnel.Open());
  const double cpu0 = CpuSeconds(tunnel.Pids());
  const double secs = Pump(s.fds, per_stream);
  if (cpu) *cpu = CpuSeconds(tunnel.Pids()) - cpu0;
  return secs;
}

void BmThroughput(benchmark::State& state, const Row& row) {
  const int streams = int(state.range(0));
  const uint64_t total = EnvOr("VP_TUNNEL_BENCH_MB", 1024) << 20;
  const uint64_t per_stream = total / uint64_t(streams);
  double raw_secs = 0, tun_secs = 0, cpu = 0;
  bool has_processes = false;
  try {
    for (auto _ : state) {
      Sink sink;
      RawTcp raw(sink.Addr());
      raw_secs += PumpThrough(raw, streams, per_stream, nullptr);
      auto tunnel = row.make(sink.Addr());
      has_processes = !tunnel->Pids().empty();
      double c = 0;
      const double secs = PumpThrough(*tunnel, streams, per_stream, &c);
      tun_secs += secs;
      cpu += c;
      state.SetIterationTime(secs);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const double gb = double(per_stream * uint64_t(streams)) * double(state.iterations()) / 1e9;
  state.SetBytesProcessed(int64_t(per_stream * uint64_t(streams)) * state.iterations());
  state.counters["MBps"] = gb * 1e3 / tun_secs;
  state.counters["raw_MBps"] = gb * 1e3 / raw_secs;
  state.counters["x_raw"] = raw_secs / tun_secs;
  if (has_processes) state.counters["cpu_s_per_GB"] = cpu / gb;
}

// Microseconds of one-byte round trips, `count` on each of raw TCP's `raw`
// and the tunnel's `tunnel`, after a tenth as many to warm both up. The two
// take turns in blocks, so that a change in the machine's load during the
// measurement weighs on both alike; the medians are returned.
std::pair<double, double> MedianRoundTripUs(int raw, int tunnel, int count) {
  constexpr int k_blocks = 10;
  for (int fd : {raw, tunnel}) {
    for (int i = 0; i < count / 10; i++) {
      if (!PingPong(fd)) throw std::runtime_error("echo failed");
    }
  }
  std::vector<double> us[2];
  for (int b = 0; b < k_blocks; b++) {
    for (int which : {0, 1}) {
      const int fd = which == 0 ? raw : tunnel;
      for (int i = 0; i < count / k_blocks; i++) {
        auto t0 = Clock::now();
        if (!PingPong(fd)) throw std::runtime_error("echo failed");
        us[which].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  return {median(us[0]), median(us[1])};
}

void BmRoundTrip(benchmark::State& state, const Row& row) {
  constexpr int k_count = 2000;
  try {
    for (auto _ : state) {
      Echo echo;
      Streams s;
      s.fds = {ConnectTo(echo.Addr())};
      auto tunnel = row.make(echo.Addr());
      s.fds.push_back(tunnel->Open());
      const auto [raw_us, us] = MedianRoundTripUs(s.fds[0], s.fds[1], k_count);
      state.counters["rtt_us"] = us;
      state.counters["raw_rtt_us"] = raw_us;
      state.counters["added_rtt_us"] = us - raw_us;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// The far end of a tunnel that carries both kinds of traffic: a connection's
// first byte says which. 'e': every byte is sent back (an interactive
// session); 's': everything is read and dropped (a bulk download's sender
// side, seen from the bridge). Each connection has its own thread, so the
// echo never waits behind the sinks.
class Mixed final : public vp::testing::Service {
 public:
  Mixed() { Start(); }
  ~Mixed() override { Stop(); }

 protected:
  void Serve(vp::testing::Sock& s) override {
    const int c = s.Fd();
    Tune(c);
    uint8_t mode = 0;
    if (!RecvAll(c, std::span(&mode, 1))) return;
    std::vector<uint8_t> buf(mode == 'e' ? 1 : 1 << 18);
    for (;;) {
      ssize_t r = recv(c, buf.data(), buf.size(), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      if (mode == 'e' && !SendAll(c, std::span(buf).first(size_t(r)))) return;
    }
  }
};

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t at = std::min(v.size() - 1, size_t(p * double(v.size())));
  std::nth_element(v.begin(), v.begin() + ptrdiff_t(at), v.end());
  return v[at];
}

// One-byte round trips through one tunnel while 8 other tunnels of the same
// client and bridge carry bulk transfers as fast as they can: whether a
// busy tunnel holds up its neighbours on the same worker. The percentiles
// of 10,000 round trips (or 5 s of them), after the bulk streams have run
// for half a second.
void BmRoundTripUnderLoad(benchmark::State& state, const Row& row) {
  constexpr int k_bulk = 8, k_count = 10000;
  try {
    for (auto _ : state) {
      Mixed far;
      auto tunnel = row.make(far.Addr());
      Streams s;
      for (int i = 0; i < k_bulk + 1; i++) s.fds.push_back(tunnel->Open());
      const int interactive = s.fds.back();
      uint8_t mode = 'e';
      if (!SendAll(interactive, std::span(&mode, 1))) throw std::runtime_error("echo failed");
      for (int i = 0; i < 100; i++) {
        if (!PingPong(interactive)) throw std::runtime_error("echo failed");
      }
      static const std::vector<uint8_t> kChunk(1 << 18, 0xa5);
      std::atomic<bool> stop{false};
      std::atomic<uint64_t> bulk_bytes{0};
      std::vector<std::thread> bulk;
      for (int i = 0; i < k_bulk; i++) {
        bulk.emplace_back([&, fd = s.fds[size_t(i)]] {
          uint8_t m = 's';
          if (!SendAll(fd, std::span(&m, 1))) return;
          while (!stop) {
            ssize_t w = send(fd, kChunk.data(), kChunk.size(), MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;
            bulk_bytes += uint64_t(w);
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const uint64_t bytes0 = bulk_bytes;
      std::vector<double> us;
      us.reserve(k_count);
      const auto t0 = Clock::now();
      const auto until = t0 + std::chrono::seconds(5);
      bool ok = true;
      while (ok && us.size() < size_t(k_count) && Clock::now() < until) {
        auto a = Clock::now();
        ok = PingPong(interactive);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
      }
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      const uint64_t moved = bulk_bytes - bytes0;
      stop = true;
      for (int i = 0; i < k_bulk; i++) shutdown(s.fds[size_t(i)], SHUT_RDWR);
      for (auto& t : bulk) t.join();
      if (!ok) throw std::runtime_error("echo failed under load");
      state.counters["p50_us"] = Percentile(us, 0.50);
      state.counters["p99_us"] = Percentile(us, 0.99);
      state.counters["p999_us"] = Percentile(us, 0.999);
      state.counters["max_us"] = Percentile(us, 1.0);
      state.counters["round_trips"] = double(us.size());
      state.counters["bulk_MBps"] = double(moved) / 1e6 / secs;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// Context switches of every thread of a process: each is a thread that went
// to sleep and was woken (voluntary), or was put aside (involuntary).
uint64_t Switches(pid_t pid) {
  uint64_t n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/status");
    for (std::string line; std::getline(f, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        n += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  closedir(d);
  return n;
}

// Wake-ups per second of each of the tunnel's processes while nothing
// happens: with no tunnel, and with 1000 tunnels open and idle, each over
// VP_TUNNEL_BENCH_WAKE_S seconds (default 10) after 3 s of quiet. The
// counter is the larger of the two processes'.
void BmIdleWakeups(benchmark::State& state, const Row& row) {
  const int tunnels = std::min(1000, MaxTunnels());
  const double window = double(EnvOr("VP_TUNNEL_BENCH_WAKE_S", 10));
  try {
    for (auto _ : state) {
      Echo echo;
      auto tunnel = row.make(echo.Addr());
      const std::vector<pid_t> pids = tunnel->Pids();
      auto measure = [&](const std::string& name) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        std::vector<uint64_t> before;
        for (pid_t p : pids) before.push_back(Switches(p));
        std::this_thread::sleep_for(std::chrono::duration<double>(window));
        double worst = 0;
        const char* side[] = {"client", "server"};
        for (size_t i = 0; i < pids.size(); i++) {
          const double per_s = double(Switches(pids[i]) - before[i]) / window;
          if (i < 2) state.counters[name + "_" + side[i] + "_per_s"] = per_s;
          worst = std::max(worst, per_s);
        }
        state.counters[name + "_per_s"] = worst;
      };
      measure("wakeups_at_0");
      Streams s;
      OpenMany(*tunnel, size_t(tunnels), s);
      measure("wakeups_at_" + std::to_string(tunnels));
      state.counters["tunnels"] = tunnels;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// Tunnels opened one after another, each carrying one byte there and back
// before it closes, for 2 s (or 3000 tunnels); the rate per wall-clock second
// and per CPU second of the tunnel's processes.
void BmHandshakes(benchmark::State& state, const Row& row) {
  try {
    for (auto _ : state) {
      Echo echo;
      auto tunnel = row.make(echo.Addr());
      const double cpu0 = CpuSeconds(tunnel->Pids());
      const std::vector<pid_t> pids = tunnel->Pids();
      const double bridge0 = pids.size() == 2 ? CpuSeconds(pids[1]) : 0;
      const auto t0 = Clock::now();
      const auto until = t0 + std::chrono::seconds(2);
      int done = 0;
      while (done < 3000 && Clock::now() < until) {
        int fd = tunnel->Open();
        bool ok = PingPong(fd);
        close(fd);
        if (!ok) throw std::runtime_error("echo failed");
        done++;
      }
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      // The last closes may still be in flight; their cost belongs here.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const double cpu = CpuSeconds(tunnel->Pids()) - cpu0;
      state.counters["per_s"] = done / secs;
      if (!tunnel->Pids().empty()) {
        state.counters["per_core_s"] = done / std::max(cpu, 1e-3);
        state.counters["cpu_us_each"] = 1e6 * cpu / done;
      }
      // The server end alone: what a bridge pays per client.
      if (pids.size() == 2) {
        const double bridge = CpuSeconds(pids[1]) - bridge0;
        state.counters["bridge_per_core_s"] = done / std::max(bridge, 1e-3);
        state.counters["bridge_cpu_us_each"] = 1e6 * bridge / done;
      }
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// Resident memory of the tunnel's processes per 1000 tunnels, each open and
// having carried one byte each way, at growing counts.
void BmIdleMemory(benchmark::State& state, const Row& row) {
  const int max = MaxTunnels();
  std::vector<int> marks;
  for (int m : {1000, 2000, 5000, 10000}) {
    if (m < max) marks.push_back(m);
  }
  marks.push_back(max);
  try {
    for (auto _ : state) {
      Echo echo;
      auto tunnel = row.make(echo.Addr());
      const double before = RssMb(tunnel->Pids());
      const double anon_before = AnonMb(tunnel->Pids());
      std::vector<double> each_before;
      for (pid_t p : tunnel->Pids()) each_before.push_back(RssMb(p));
      Streams s;
      for (int mark : marks) {
        OpenMany(*tunnel, size_t(mark), s);
        // Idle means idle for a moment: what a process keeps only while it
        // is busy (the buffers of the last chunk) is not counted against
        // tunnels that have been quiet for a few seconds.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double mb = RssMb(tunnel->Pids()) - before;
        state.counters["MB_per_1000_at_" + std::to_string(mark)] = mb * 1000 / mark;
        state.counters["anon_MB_per_1000_at_" + std::to_string(mark)] =
            (AnonMb(tunnel->Pids()) - anon_before) * 1000 / mark;
      }
      // Which process the memory is in: the first is the client.
      for (size_t i = 0; i < each_before.size(); i++) {
        state.counters["process" + std::to_string(i) + "_MB_per_1000"] =
            (RssMb(tunnel->Pids()[i]) - each_before[i]) * 1000 / marks.back();
      }
      state.counters["tunnels"] = max;
      state.counters["MB_before"] = before;
      // For profiling: keep the tunnels open while a profiler looks at the
      // processes.
      if (const uint64_t hold = EnvOr("VP_TUNNEL_BENCH_HOLD", 0)) {
        for (pid_t p : tunnel->Pids()) std::fprintf(stderr, "holding pid %d\n", int(p));
        std::this_thread::sleep_for(std::chrono::seconds(hold));
      }
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// Whether memory comes back: the resident MB of each of the tunnel's
// processes before, at the peak of 5000 tunnels each carrying 64 KiB there
// and back at once, and once they have all closed.
void BmMemoryBack(benchmark::State& state, const Row& row) {
  const int conns = std::min(5000, MaxTunnels());
  try {
    for (auto _ : state) {
      Echo echo;
      auto tunnel = row.make(echo.Addr());
      const std::vector<pid_t> pids = tunnel->Pids();
      std::vector<double> before, peak(pids.size(), 0), after;
      std::vector<int> fds_before;
      for (pid_t p : pids) {
        before.push_back(RssMb(p));
        fds_before.push_back(OpenFds(p));
      }
      std::atomic<bool> sampling{true};
      std::thread sampler([&] {
        while (sampling) {
          for (size_t i = 0; i < pids.size(); i++) peak[i] = std::max(peak[i], RssMb(pids[i]));
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
      Streams s;
      std::string failure;
      try {
        OpenMany(*tunnel, size_t(conns), s);
        const auto t0 = Clock::now();
        if (!ExchangeAll(s.fds, 64 << 10)) failure = "a tunnel failed to carry 64 KiB";
        state.counters["exchange_s"] = std::chrono::duration<double>(Clock::now() - t0).count();
      } catch (const std::exception& e) {
        failure = e.what();
      }
      sampling = false;
      sampler.join();
      s.CloseAll();
      if (!failure.empty()) throw std::runtime_error(failure);
      // Settled once every process is back to its descriptors from before.
      const auto closed = Clock::now();
      const auto until = closed + std::chrono::seconds(10);
      for (size_t i = 0; i < pids.size() && Clock::now() < until;) {
        if (OpenFds(pids[i]) <= fds_before[i] + 2) {
          i++;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      state.counters["settle_s"] = std::chrono::duration<double>(Clock::now() - closed).count();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      for (pid_t p : pids) after.push_back(RssMb(p));
      const char* side[] = {"client", "server"};
      for (size_t i = 0; i < pids.size() && i < 2; i++) {
        state.counters[std::string(side[i]) + "_before_MB"] = before[i];
        state.counters[std::string(side[i]) + "_peak_MB"] = peak[i];
        state.counters[std::string(side[i]) + "_after_MB"] = after[i];
        // Descriptors still open once the settling wait is over, beyond those from before.
        state.counters[std::string(side[i]) + "_fds_left"] = OpenFds(pids[i]) - fds_before[i];
      }
      state.counters["tunnels"] = conns;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// Handshakes per second that one bridge process completes, with as many
// clients at once as the benchmark's argument, each dialling through the
// transport's own client factory and closing at once; and the bridge's CPU
// per handshake (compare with the key exchange primitives of handshake_bench).
void BmHandshakeRate(benchmark::State& state, const TunnelTransport& t) {
  const int clients = int(state.range(0));
  constexpr int k_per_client = 100;
  std::atomic<int> done{0}, failed{0};
  double bridge_cpu = 0, secs = 0;
  try {
    auto registry = vp::transports::NewRegistry();
    if (!registry) throw std::runtime_error(registry.error().Message());
    auto transport = (*registry)->Get(t.name);
    if (!transport) throw std::runtime_error(std::string("no transport ") + t.name);
    auto factory = *transport->ClientFactory("");
    vp::Args args;
    for (std::string_view kv :
         std::views::split(std::string_view(t.socks_args), ';') |
             std::views::transform([](auto r) { return std::string_view(r); })) {
      if (auto eq = kv.find('='); eq != std::string_view::npos) {
        args.Add(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
      }
    }
    auto parsed = factory->ParseArgs(args);
    if (!parsed) throw std::runtime_error(parsed.error().Message());
    for (auto _ : state) {
      Sink sink;
      vp::testing::ScratchDir dir;
      auto bridge = StartQuietPt(dir, "bridge", BridgeEnv(t, sink.Addr()), "SMETHODS DONE\n");
      const std::string addr = bridge.AddrOf("SMETHOD", t.name);
      const pid_t bridge_pid = bridge.proc->Pid();
      const double cpu0 = CpuSeconds(bridge_pid);
      auto t0 = Clock::now();
      std::vector<std::thread> threads;
      for (int c = 0; c < clients; c++) {
        threads.emplace_back([&] {
          boost::asio::io_context ctx(1);
          boost::asio::co_spawn(
              ctx,
              [&]() -> boost::asio::awaitable<void> {
                for (int i = 0; i < k_per_client; i++) {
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
      bridge_cpu += CpuSeconds(bridge_pid) - cpu0;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  state.counters["handshakes_per_s"] = double(done.load()) / secs;
  state.counters["bridge_cpu_us_per_handshake"] = 1e6 * bridge_cpu / std::max(1, done.load());
  state.counters["failed"] = failed.load();
}

const bool kRegistered = [] {
  for (const Row& row : Rows()) {
    benchmark::RegisterBenchmark(("Throughput/" + row.name).c_str(), BmThroughput, row)
        ->Arg(1)
        ->Arg(8)
        ->Arg(64)
        ->Arg(256)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("RoundTrip/" + row.name).c_str(), BmRoundTrip, row)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Handshakes/" + row.name).c_str(), BmHandshakes, row)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    if (!row.name.starts_with("raw") && row.name != "socat") {
      benchmark::RegisterBenchmark(("RoundTripUnderLoad/" + row.name).c_str(), BmRoundTripUnderLoad,
                                   row)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
    if (!row.memory) continue;
    benchmark::RegisterBenchmark(("IdleMemory/" + row.name).c_str(), BmIdleMemory, row)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("MemoryBack/" + row.name).c_str(), BmMemoryBack, row)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("IdleWakeups/" + row.name).c_str(), BmIdleWakeups, row)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  for (const auto& t : kTransports) {
    benchmark::RegisterBenchmark((std::string("HandshakeRate/") + t.name).c_str(), BmHandshakeRate,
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
