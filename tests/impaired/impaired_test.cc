// Every transport over a bad network: the built program as Tor runs it, the
// client in one network namespace and the bridge in another, joined by a
// virtual wire that delays each packet by 100 +- 10 ms and drops 2 % of them
// in each direction. Each stream carries 1 MiB to the bridge's side and the
// same 1 MiB back, at the same time, and both ends check what they got
// against what was sent.
//
//   namespace A                                         namespace B
//   client ── tap vpimp0 ── switch ══ wire ══ switch ── tap vpimp1 ── bridge
//                                                                     └ ORPort
//
// The namespaces, switches, wire and every process are this test's own,
// named uniquely per run and ended by pid. Without root, /dev/net/tun or the
// vde2 tools the test skips, saying why.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/base32.h"
#include "core/hex.h"
#include "crypto/random.h"
#include "crypto/sha.h"
#include "support/bytes.h"
#include "support/daemon.h"
#include "support/process.h"
#include "support/pt.h"
#include "transports/courierlite/poll_server.h"
#include "transports/motley/test_server.h"

namespace vp::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kStreamBytes = 1 << 20;
// The wire's impairment in each direction.
constexpr const char* kDelay = "100+10";
constexpr const char* kLoss = "2";
constexpr const char* kClientIp = "10.213.0.1";
constexpr const char* kBridgeIp = "10.213.0.2";
// A stream that moves no byte for this long has stalled.
constexpr auto kStall = 30s;
// No stream may take longer than this in all.
constexpr auto kStreamLimit = 150s;

std::string Sha256Hex(std::span<const uint8_t> data) {
  auto d = crypto::Sha256(data);
  return HexEncode(d);
}

struct CommandResult {
  int status = -1;  // -1: did not end in time
  std::string output;
};

// Runs a short command to its end (at most `limit`), with its standard
// output and error together.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds limit = 10s) {
  SpawnOptions o;
  o.path = argv.at(0);
  o.args.assign(argv.begin() + 1, argv.end());
  o.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  o.stdin_mode = SpawnOptions::Stdin::kDevNull;
  Process p(o);
  CommandResult r;
  auto st = p.Wait(limit);
  if (!st) p.Kill();
  r.status = st.value_or(-1);
  r.output = p.Stdout() + p.Stderr();
  return r;
}

// Runs `fn` on a thread of its own that has entered the network namespace at
// `ns_path`. Sockets made there belong to that namespace for good, whichever
// thread uses them later, and so do the threads started there (and their
// sockets). Child processes are started with `ip netns exec` instead: a
// child started from this short-lived thread would die with it.
void InNamespace(const std::string& ns_path, const std::function<void()>& fn) {
  std::exception_ptr failure;
  std::thread t([&] {
    try {
      int fd = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("cannot open " + ns_path);
      int r = ::setns(fd, CLONE_NEWNET);
      ::close(fd);
      if (r != 0) throw std::runtime_error("cannot enter " + ns_path);
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) std::rethrow_exception(failure);
}

// A network namespace made for this run, deleted at destruction.
class Namespace {
 public:
  Namespace(std::string ip, std::string name) : ip_(std::move(ip)), name_(std::move(name)) {}
  ~Namespace() {
    if (made_) RunCommand({ip_, "netns", "delete", name_});
  }
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  // Empty on success, else why it could not be made.
  std::string Make() {
    auto r = RunCommand({ip_, "netns", "add", name_});
    if (r.status != 0) return "cannot make a network namespace: " + r.output;
    made_ = true;
    r = RunCommand({ip_, "-n", name_, "link", "set", "lo", "up"});
    if (r.status != 0) return "cannot bring up loopback in a namespace: " + r.output;
    return "";
  }
  const std::string& Name() const { return name_; }
  std::string Path() const { return "/run/netns/" + name_; }
  // `argv` run inside the namespace.
  std::vector<std::string> Exec(const std::vector<std::string>& argv) const {
    std::vector<std::string> out = {ip_, "netns", "exec", name_};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  // Spawn options running `argv` inside the namespace.
  SpawnOptions Spawn(const std::vector<std::string>& argv) const {
    SpawnOptions o;
    auto full = Exec(argv);
    o.path = full[0];
    o.args.assign(full.begin() + 1, full.end());
    return o;
  }

 private:
  std::string ip_, name_;
  bool made_ = false;
};

// The two namespaces and the impaired wire between them.
class ImpairedLink {
 public:
  ImpairedLink()
      : ip_(FindProgram("ip")),
        client_ns_(ip_, UniqueName() + "a"),
        bridge_ns_(ip_, UniqueName() + "b") {}
  ~ImpairedLink() {
    // The wire first, then the switches (their taps go with them), then
    // the namespaces.
    for (auto* p : {&wire_, &bridge_switch_, &client_switch_}) {
      if (*p) (*p)->Kill();
    }
  }

  // Empty when the link is up, else the reason it cannot be made here.
  std::string Make() {
    if (::geteuid() != 0) return "needs root to make network namespaces and tap devices";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
    for (const char* tool : {"ip", "vde_switch", "wirefilter", "ping"}) {
      if (FindProgram(tool).empty()) {
        return std::string(tool) + " is not installed (scripts/setup.sh installs it)";
      }
    }
    RemoveLeftovers();
    if (auto why = client_ns_.Make(); !why.empty()) return why;
    if (auto why = bridge_ns_.Make(); !why.empty()) return why;

    struct Side {
      Namespace& ns;
      std::unique_ptr<Process>& proc;
      const char* tap;
      const char* addr;
      const char* mac;
      std::string sock;
    };
    Side sides[] = {
        {client_ns_, client_switch_, "vpimp0", kClientIp, "02:76:70:00:00:01", dir_.Join("a")},
        {bridge_ns_, bridge_switch_, "vpimp1", kBridgeIp, "02:76:70:00:00:02", dir_.Join("b")}};
    for (auto& s : sides) {
      // Without --daemon the switch keeps its console on standard input and
      // ends at its end, so the pipe stays open while the switch is needed.
      SpawnOptions o =
          s.ns.Spawn({FindProgram("vde_switch"), "--hub", "--tap", s.tap, "--sock", s.sock});
      s.proc = std::make_unique<Process>(o);
      const std::string ctl = s.sock + "/ctl";
      bool ready = PollUntil(
          [&] {
            return !s.proc->Running() ||
                   (::access(ctl.c_str(), F_OK) == 0 &&
                    RunCommand({ip_, "-n", s.ns.Name(), "link", "show", s.tap}).status == 0);
          },
          5s);
      if (!ready || !s.proc->Running()) return "cannot make a tap device: " + s.proc->Describe();
    }
    SpawnOptions w;
    w.path = FindProgram("wirefilter");
    w.args = {"-v", sides[0].sock + ":" + sides[1].sock, "-d", kDelay, "-l", kLoss};
    wire_ = std::make_unique<Process>(w);
    if (!wire_->WaitForStderr("starting", 5s) && !wire_->WaitForStdout("starting", 1s)) {
      throw std::runtime_error("the wire did not start: " + wire_->Describe());
    }
    // Fixed hardware addresses and permanent neighbour entries: a lost ARP
    // packet would otherwise hold up the first packets (and the ping's
    // figures) for a second.
    for (size_t i = 0; i < 2; ++i) {
      Side& s = sides[i];
      Side& peer = sides[1 - i];
      for (const auto& cmd : std::vector<std::vector<std::string>>{
               {ip_, "-n", s.ns.Name(), "link", "set", s.tap, "address", s.mac},
               {ip_, "-n", s.ns.Name(), "addr", "add", std::string(s.addr) + "/24", "dev", s.tap},
               {ip_, "-n", s.ns.Name(), "link", "set", s.tap, "up"},
               {ip_, "-n", s.ns.Name(), "neigh", "replace", peer.addr, "lladdr", peer.mac, "dev",
                s.tap, "nud", "permanent"}}) {
        auto r = RunCommand(cmd);
        if (r.status != 0) {
          throw std::runtime_error(std::string("cannot configure ") + s.tap + ": " + r.output);
        }
      }
    }
    return "";
  }

  // The bridge pinged from the client's side: the summary lines.
  CommandResult Ping() {
    return RunCommand(client_ns_.Exec({FindProgram("ping"), "-n", "-q", "-c", "20", "-i", "0.2",
                                       "-W", "3", kBridgeIp}),
                      30s);
  }

  const Namespace& ClientNs() const { return client_ns_; }
  const Namespace& BridgeNs() const { return bridge_ns_; }
  bool WireRunning() { return wire_ && wire_->Running(); }

 private:
  // A run that was killed (a time-out) leaves its namespaces behind; the
  // next run removes those whose run is gone. Their processes died with
  // that run, whose children they were.
  void RemoveLeftovers() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
      const std::string name = e.path().filename();
      int pid = 0;
      if (std::sscanf(name.c_str(), "vpimp%d-", &pid) != 1 || pid <= 0) continue;
      if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
      RunCommand({ip_, "netns", "delete", name});
    }
  }

  static std::string UniqueName() {
    static const std::string kName = [] {
      std::random_device rd;
      char buf[48];
      std::snprintf(buf, sizeof buf, "vpimp%d-%04x", static_cast<int>(::getpid()), rd() & 0xffff);
      return std::string(buf);
    }();
    return kName;
  }

  ScratchDir dir_;
  std::string ip_;
  Namespace client_ns_, bridge_ns_;
  std::unique_ptr<Process> client_switch_, bridge_switch_, wire_;
};

// What the far end of one stream received, whoever plays that end.
struct FarEnd {
  std::mutex mu;
  std::vector<uint8_t> bytes;
  std::string error;

  void Add(std::span<const uint8_t> b) {
    std::lock_guard lock(mu);
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  void Fail(std::string why) {
    std::lock_guard lock(mu);
    if (error.empty()) error = std::move(why);
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return bytes.size();
  }
};

// Plays the ORPort behind a bridge: echoes every byte and keeps a copy.
class RecordingEcho final : public Service {
 public:
  explicit RecordingEcho(FarEnd& far) : far_(far) { Start(); }
  ~RecordingEcho() override { Stop(); }

 protected:
  void Serve(Sock& s) override {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      ssize_t n = s.RecvSome(buf, kStall);
      if (n == 0) return;
      if (n < 0) {
        far_.Fail(n == -2 ? "the ORPort side stalled" : "the ORPort side failed");
        return;
      }
      std::span<const uint8_t> got(buf.data(), static_cast<size_t>(n));
      far_.Add(got);
      if (!s.Send(got)) {
        far_.Fail("the ORPort could not echo");
        return;
      }
    }
  }

 private:
  FarEnd& far_;
};

// Listens on `ip` and joins each connection to `target`: the network side of
// a server of the tests' own that listens on loopback only. Made inside a
// namespace, it listens and dials there.
class Forwarder {
 public:
  Forwarder(const std::string& ip, std::string target) : target_(std::move(target)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      throw std::runtime_error("forwarder: cannot listen on " + ip);
    }
    addr_ = ip + ":" + std::to_string(ntohs(sa.sin_port));
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~Forwarder() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;
  const std::string& Addr() const { return addr_; }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      int in = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) {
        if (errno == EINTR) continue;
        return;
      }
      int o = Dial(target_);
      std::lock_guard lock(mu_);
      if (o < 0 || stopping_) {
        ::close(in);
        if (o >= 0) ::close(o);
        continue;
      }
      fds_.push_back(in);
      fds_.push_back(o);
      pumps_.emplace_back([in, o] { Pump(in, o); });
      pumps_.emplace_back([in, o] { Pump(o, in); });
    }
  }
  static int Dial(const std::string& hostport) {
    const size_t colon = hostport.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hostport.substr(colon + 1))));
    if (inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &sa.sin_addr) != 1) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static void Pump(int from, int to) {
    std::vector<char> buf(65536);
    for (;;) {
      ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(to, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0) {
          ::shutdown(from, SHUT_RDWR);
          return;
        }
        off += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  std::string target_, addr_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

// The tests' own motley bridge (the program has no motley server), echoing
// what its one client sends, behind a forwarder on the bridge's address.
class MotleyEcho {
 public:
  using TestServer = transports::motley::testing::TestServer;

  explicit MotleyEcho(FarEnd& far) {
    crypto::RandomBytes(k_b_);
    server_ = std::make_unique<TestServer>(ctx_.get_executor(), k_b_);
    forwarder_ = std::make_unique<Forwarder>(kBridgeIp, server_->Addr());
    asio::co_spawn(ctx_, Echo(far), asio::detached);
    thread_ = std::thread([this] { ctx_.run_for(kStreamLimit + 30s); });
  }
  ~MotleyEcho() {
    ctx_.stop();
    thread_.join();
    forwarder_.reset();
    server_.reset();
  }
  MotleyEcho(const MotleyEcho&) = delete;
  MotleyEcho& operator=(const MotleyEcho&) = delete;

  const std::string& Addr() const { return forwarder_->Addr(); }
  std::string Args() const { return "password=" + Base32Encode(k_b_); }

 private:
  asio::awaitable<void> Echo(FarEnd& far) {
    auto s = co_await server_->AcceptAndReply();
    if (!s) {
      far.Fail("motley bridge: " + s.error().Message());
      co_return;
    }
    for (;;) {
      auto d = co_await (*s)->ReadData(1);
      if (!d) {
        // The client's end of stream is how a complete echo ends.
        if (far.Size() < kStreamBytes) far.Fail("motley bridge: " + d.error().Message());
        co_return;
      }
      far.Add(*d);
      if (auto w = co_await (*s)->Send((*s)->Codec().Data(*d)); !w) {
        far.Fail("motley bridge: " + w.error().Message());
        co_return;
      }
    }
  }

  asio::io_context ctx_;
  transports::motley::testing::Secret k_b_{};
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<Forwarder> forwarder_;
  std::thread thread_;
};

// The tests' own courier_lite polling server (the program has no
// courier_lite server) relaying to an echo, behind a forwarder.
struct CourierEcho {
  explicit CourierEcho(FarEnd& far)
      : echo(far), poll(echo.Addr()), forwarder(kBridgeIp, poll.Addr()) {}
  std::string Args() const { return "url=http://" + forwarder.Addr() + "/poll"; }

  RecordingEcho echo;
  PollServer poll;
  Forwarder forwarder;
};

// The program started as Tor starts it, inside a namespace.
PtProcess StartInNamespace(const Namespace& ns, const ScratchDir& dir,
                           std::map<std::string, std::string> env, std::string_view done) {
  SpawnOptions o = ns.Spawn({VESPERPROXY_BIN});
  o.env = std::move(env);
  return StartPtWith(dir, "state", std::move(o), done);
}

// Writes all of `data`, giving up when the socket takes nothing for kStall
// (the kit's SendAll waits as long as the socket's own limit).
bool SendBeforeStall(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStall).count())) <= 0) {
      return false;
    }
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data = data.subspan(static_cast<size_t>(n));
  }
  return true;
}

// One transport's stream and what became of it.
struct Stream {
  std::string label;      // as reported
  std::string transport;  // the client's method
  std::string target;     // what the SOCKS request asks for
  std::string args;       // the bridge line's arguments
  FarEnd far;

  int reply = -1;
  bool sent = false;
  size_t echoed = 0;
  std::string error;
  std::string sent_hash, echo_hash, far_hash;
  double connect_seconds = 0, seconds = 0;
};

// Carries 1 MiB through the client to the far end and reads the echo, both
// at once.
void Carry(const Namespace& client_ns, const std::string& socks, Stream& st, uint32_t seed) {
  const auto payload = vp::testing::SeededBytes(kStreamBytes, seed);
  st.sent_hash = Sha256Hex(payload);
  const auto start = Clock::now();
  SocksConn c;
  InNamespace(client_ns.Path(), [&] { c = TorSocks5Connect(socks, st.target, st.args); });
  st.reply = c.reply;
  st.connect_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (c.reply != 0) {
    st.error = "SOCKS reply " + std::to_string(c.reply);
    return;
  }
  std::thread writer([&] {
    for (size_t off = 0; off < payload.size(); off += 16384) {
      if (!SendBeforeStall(c.sock.Fd(), std::span(payload).subspan(
                                            off, std::min<size_t>(16384, payload.size() - off)))) {
        return;
      }
    }
    st.sent = true;
  });
  std::vector<uint8_t> got;
  got.reserve(kStreamBytes);
  std::vector<uint8_t> buf(65536);
  while (got.size() < kStreamBytes) {
    if (Clock::now() - start > kStreamLimit) {
      st.error = "not done in " + std::to_string(kStreamLimit.count()) + " s";
      break;
    }
    ssize_t n = c.sock.RecvSome(buf, kStall);
    if (n <= 0) {
      st.error = n == 0    ? "the stream ended early"
                 : n == -2 ? "stalled for " + std::to_string(kStall.count()) + " s"
                           : "the stream failed";
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  st.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // A failed stream stops the writer too.
  if (!st.error.empty()) ::shutdown(c.sock.Fd(), SHUT_RDWR);
  writer.join();
  st.echoed = got.size();
  st.echo_hash = Sha256Hex(got);
  // The far end has had every byte once the echo is complete; otherwise it
  // gets a moment to catch up before what it has is judged.
  PollUntil([&] { return st.far.Size() >= kStreamBytes; }, st.error.empty() ? 10s : 1s);
  std::lock_guard lock(st.far.mu);
  st.far_hash = Sha256Hex(st.far.bytes);
  c.sock.Close();
}

std::string Tail(const std::string& text, size_t n = 4000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// A program bridge: its ORPort, its state and the process.
struct ProgramBridge {
  std::unique_ptr<RecordingEcho> orport;
  ScratchDir dir;
  PtProcess pt;
};

TEST(ImpairedNetwork, EveryTransportCarriesAMebibyteEachWay) {
  ImpairedLink link;
  if (auto why = link.Make(); !why.empty()) GTEST_SKIP() << why;

  auto ping = link.Ping();
  std::cout << "[impaired] the wire: delay " << kDelay << " ms and loss " << kLoss
            << " % each way; ping from the client's namespace:\n"
            << ping.output;
  std::smatch rtt;
  ASSERT_TRUE(std::regex_search(
      ping.output, rtt, std::regex(R"(rtt min/avg/max/mdev = ([0-9.]+)/([0-9.]+)/([0-9.]+))")))
      << "no answer across the wire: " << ping.output;
  // The wire only ever adds delay, so however busy the machine, no round
  // trip can beat 2 x 90 ms; a wire that did not delay would answer in well
  // under a millisecond.
  EXPECT_GE(std::stod(rtt[1]), 175.0) << ping.output;

  struct Case {
    std::string label, transport, options;
  };
  const std::vector<Case> cases = {
      {"vesper iat-mode=0", "vesper", "vesper:iat-mode=0"},
      {"vesper iat-mode=1", "vesper", "vesper:iat-mode=1"},
      {"vesper iat-mode=2", "vesper", "vesper:iat-mode=2"},
      {"brume", "brume", ""},
      {"nimbus", "nimbus", ""},
      {"motley", "motley", ""},
      {"courier_lite", "courier_lite", ""},
  };
  std::vector<std::unique_ptr<Stream>> streams;
  std::vector<std::unique_ptr<ProgramBridge>> bridges;
  std::unique_ptr<MotleyEcho> motley;
  std::unique_ptr<CourierEcho> courier;
  const std::string bridge_ns = link.BridgeNs().Path();
  for (const auto& c : cases) {
    auto st = std::make_unique<Stream>();
    st->label = c.label;
    st->transport = c.transport;
    if (c.transport == "motley") {
      InNamespace(bridge_ns, [&] { motley = std::make_unique<MotleyEcho>(st->far); });
      st->target = motley->Addr();
      st->args = motley->Args();
    } else if (c.transport == "courier_lite") {
      InNamespace(bridge_ns, [&] { courier = std::make_unique<CourierEcho>(st->far); });
      st->target = courier->forwarder.Addr();
      st->args = courier->Args();
    } else {
      auto b = std::make_unique<ProgramBridge>();
      InNamespace(bridge_ns, [&] { b->orport = std::make_unique<RecordingEcho>(st->far); });
      std::map<std::string, std::string> env = {
          {"TOR_PT_ORPORT", b->orport->Addr()},
          {"TOR_PT_SERVER_TRANSPORTS", c.transport},
          {"TOR_PT_SERVER_BINDADDR", c.transport + "-" + kBridgeIp + ":0"}};
      if (!c.options.empty()) env["TOR_PT_SERVER_TRANSPORT_OPTIONS"] = c.options;
      b->pt = StartInNamespace(link.BridgeNs(), b->dir, env, "SMETHODS DONE\n");
      ASSERT_FALSE(b->pt.lines.empty()) << b->pt.proc->Describe();
      ASSERT_EQ(b->pt.lines.back(), "SMETHODS DONE") << b->pt.proc->Describe();
      st->target = b->pt.AddrOf("SMETHOD", c.transport);
      ASSERT_TRUE(st->target.starts_with(std::string(kBridgeIp) + ":")) << b->pt.proc->Describe();
      if (c.transport == "vesper") {
        auto args = b->pt.ArgsOf("vesper");
        st->args = "cert=" + args["cert"] + ";iat-mode=" + args["iat-mode"];
        EXPECT_EQ("vesper:iat-mode=" + args["iat-mode"], c.options);
      }
      bridges.push_back(std::move(b));
    }
    streams.push_back(std::move(st));
  }

  ScratchDir client_dir;
  auto client = StartInNamespace(
      link.ClientNs(), client_dir,
      {{"TOR_PT_CLIENT_TRANSPORTS", "vesper,brume,nimbus,motley,courier_lite"}}, "CMETHODS DONE\n");
  ASSERT_FALSE(client.lines.empty()) << client.proc->Describe();
  ASSERT_EQ(client.lines.back(), "CMETHODS DONE") << client.proc->Describe();

  // All at once: the wire has no bandwidth limit, so the streams share only
  // the machine, and the run takes as long as its slowest stream.
  const auto start = Clock::now();
  std::vector<std::thread> runs;
  for (size_t i = 0; i < streams.size(); ++i) {
    const std::string socks = client.AddrOf("CMETHOD", streams[i]->transport);
    ASSERT_FALSE(socks.empty()) << streams[i]->transport << ": " << client.proc->Describe();
    runs.emplace_back([&, i, socks] {
      Carry(link.ClientNs(), socks, *streams[i], static_cast<uint32_t>(1000 + i));
    });
  }
  for (auto& t : runs) t.join();
  const double total = std::chrono::duration<double>(Clock::now() - start).count();

  std::cout << "[impaired] 1 MiB each way at once per transport (SOCKS connect included):\n";
  for (const auto& st : streams) {
    char line[160];
    std::snprintf(line, sizeof line, "[impaired]   %-18s %6.1f s  (connected after %.1f s)%s\n",
                  st->label.c_str(), st->seconds, st->connect_seconds,
                  st->error.empty() ? "" : ("  FAILED: " + st->error).c_str());
    std::cout << line;
  }
  std::cout << "[impaired] all streams done in " << total << " s\n" << std::flush;

  bool failed = false;
  for (const auto& st : streams) {
    SCOPED_TRACE(st->label);
    EXPECT_EQ(st->reply, 0);
    EXPECT_EQ(st->error, "") << "echoed " << st->echoed << " of " << kStreamBytes << " bytes";
    EXPECT_TRUE(st->sent);
    EXPECT_EQ(st->echo_hash, st->sent_hash) << "the echo differs from what was sent";
    EXPECT_EQ(st->far_hash, st->sent_hash)
        << "the far end got " << st->far.Size() << " bytes, not what was sent";
    EXPECT_EQ(st->far.error, "");
    failed |= !st->error.empty() || st->echo_hash != st->sent_hash;
  }
  EXPECT_TRUE(link.WireRunning());
  if (failed) {
    ADD_FAILURE() << "client log:\n" << Tail(client.Log());
    for (const auto& b : bridges) ADD_FAILURE() << "bridge log:\n" << Tail(b->pt.Log());
  }

  // Tor closing their standard input ends them all in an orderly way.
  client.proc->CloseStdin();
  for (auto& b : bridges) b->pt.proc->CloseStdin();
  EXPECT_EQ(client.proc->Wait(10s), 0) << client.proc->Describe();
  for (auto& b : bridges) EXPECT_EQ(b->pt.proc->Wait(10s), 0) << b->pt.proc->Describe();
}

}  // namespace
}  // namespace vp::testing
