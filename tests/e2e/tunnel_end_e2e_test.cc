// The first side of a tunnel to end closes it on both sides, on every path:
// through each transport, over a plain ORPort and over an Extended ORPort,
// whether the application ends its stream, the ORPort resets, or the ORPort
// sends its last bytes and a FIN, while the other side stays silent, or
// while Tor has still to answer the Extended ORPort handshake. The built
// program runs in both modes, driven as Tor drives it, in front of a Tor of
// the test's own that reads and never answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/random.h"
#include "support/pt.h"

namespace vp::testing {
namespace {

using Clock = std::chrono::steady_clock;

// What the Tor side is.
enum class Port {
  kPlain,         // a plain ORPort
  kExtended,      // an Extended ORPort that answers its handshake
  kExtendedMute,  // an Extended ORPort that reads and never answers, not even the handshake
  kExtendedSlow   // an Extended ORPort that gives its last answer only after 300 ms
};
// Who ends the tunnel, and how; the other side stays silent.
enum class End {
  kAppFin,        // the application sends a byte, then ends its stream
  kOrReset,       // the ORPort sends 100 kB, then resets
  kOrDataThenFin  // the ORPort sends 100 kB, then ends its stream
};

constexpr size_t kOrBytes = 100 * 1024;

// Tor's end: accepts, does what `end` says (after the Extended ORPort
// handshake, when there is one), and otherwise reads and never answers.
// Counts the connections that are up and those the bridge has closed.
class MuteTor {
 public:
  MuteTor(Port port, End end, std::string cookie_path)
      : port_(port), end_(end), cookie_path_(std::move(cookie_path)) {
    crypto::RandomBytes(cookie_);
    if (port_ != Port::kPlain) {
      std::ofstream f(cookie_path_, std::ios::binary | std::ios::trunc);
      f << "! Extended ORPort Auth Cookie !\n";
      f.write(reinterpret_cast<const char*>(cookie_.data()), cookie_.size());
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_fd_, 512) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      throw std::runtime_error("mute tor: cannot listen");
    }
    addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~MuteTor() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }

  std::string Addr() const { return addr_; }

  // Connections through their handshake (or, for the mute Extended
  // ORPort, accepted), and of those the ones the bridge has since closed.
  int Up() const { return up_.load(); }
  int Closed() const { return closed_.load(); }
  // The bytes Tor's side has received after its handshake, all connections.
  int Received() const { return received_.load(); }

  // Ends every connection still open; returns how many there were.
  int CutOpen() {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    return int(open_.size());
  }

 private:
  void Accept() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] {
        Serve(fd);
        std::lock_guard lock(mu_);
        std::erase(open_, fd);
        ::close(fd);
      });
    }
  }

  bool Handshake(int fd, std::chrono::milliseconds before_okay = {}) {
    std::vector<uint8_t> auth_types{1, 0};
    std::vector<uint8_t> hello(33);
    if (!SendAll(fd, auth_types) || !RecvAll(fd, hello) || hello[0] != 1) return false;
    std::span<const uint8_t> client_nonce(hello.data() + 1, 32);
    std::array<uint8_t, 32> server_nonce;
    crypto::RandomBytes(server_nonce);
    auto sh = ExtOrPortHash(cookie_, "ExtORPort authentication server-to-client hash", client_nonce,
                            server_nonce);
    std::vector<uint8_t> answer(64);
    std::copy(sh.begin(), sh.end(), answer.begin());
    std::copy(server_nonce.begin(), server_nonce.end(), answer.begin() + 32);
    std::array<uint8_t, 32> ch;
    if (!SendAll(fd, answer) || !RecvAll(fd, ch)) return false;
    if (!SendAll(fd, std::vector<uint8_t>{1})) return false;
    for (;;) {
      std::array<uint8_t, 4> head;
      if (!RecvAll(fd, head)) return false;
      std::vector<uint8_t> body(size_t(head[2] << 8 | head[3]));
      if (!RecvAll(fd, body)) return false;
      if (head[0] == 0 && head[1] == 0) break;  // DONE
    }
    std::this_thread::sleep_for(before_okay);
    return SendAll(fd, std::vector<uint8_t>{0x10, 0x00, 0, 0});  // OKAY
  }

  void Serve(int fd) {
    if (port_ == Port::kExtendedSlow) {
      // Up once accepted: the tunnel's application may end it while the
      // answer is still to come.
      up_++;
      if (!Handshake(fd, std::chrono::milliseconds(300))) {
        // The bridge has closed it meanwhile.
        if (!stopping_) closed_++;
        return;
      }
    } else {
      if (port_ == Port::kExtended && !Handshake(fd)) return;
      up_++;
    }
    if (end_ == End::kOrReset || end_ == End::kOrDataThenFin) {
      std::vector<uint8_t> data(kOrBytes, 0x5a);
      if (!SendAll(fd, data)) return;
      if (end_ == End::kOrReset) {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return;  // closed by the caller: a reset
      }
      ::shutdown(fd, SHUT_WR);
    }
    std::vector<uint8_t> buf(16384);
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      received_ += int(n);
    }
    if (!stopping_) closed_++;
  }

  Port port_;
  End end_;
  std::string cookie_path_;
  std::array<uint8_t, 32> cookie_{};
  int listen_fd_ = -1;
  std::string addr_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> up_{0}, closed_{0}, received_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

struct Case {
  std::string transport;
  Port port;
  End end;
};

std::string CaseName(const Case& c) {
  const char* port = c.port == Port::kPlain          ? "ORPort"
                     : c.port == Port::kExtended     ? "ExtORPort"
                     : c.port == Port::kExtendedSlow ? "SlowExtORPort"
                                                     : "MuteExtORPort";
  const char* end = c.end == End::kAppFin    ? "AppSendsThenEnds"
                    : c.end == End::kOrReset ? "ORPortResets"
                                             : "ORPortSendsThenEnds";
  return c.transport + "_" + port + "_" + end;
}
void PrintTo(const Case& c, std::ostream* os) {
  *os << CaseName(c);
}

constexpr int kRounds = 500;
constexpr int kBatch = 50;
constexpr auto kCloseLimit = std::chrono::seconds(1);

class TunnelEnd : public ::testing::TestWithParam<Case> {};

// The application's end of one tunnel: what it has received, and whether
// the tunnel has ended there.
struct AppSide {
  int fd;
  size_t got = 0;
  bool closed = false;
};

TEST_P(TunnelEnd, FirstSideToEndClosesBothWithinASecond) {
  const Case& c = GetParam();
  ScratchDir dir;
  const std::string cookie = dir.Join("cookie");
  MuteTor tor(c.port, c.end, cookie);
  std::map<std::string, std::string> env;
  if (c.port == Port::kPlain) {
    env = {{"TOR_PT_ORPORT", tor.Addr()}};
  } else {
    env = {{"TOR_PT_EXTENDED_SERVER_PORT", tor.Addr()}, {"TOR_PT_AUTH_COOKIE_FILE", cookie}};
  }
  auto bridge = StartBridge(dir, c.transport, env);
  auto client = StartClient(dir, c.transport);
  const std::string bridge_addr = bridge.AddrOf("SMETHOD", c.transport);
  const std::string socks = client.AddrOf("CMETHOD", c.transport);
  ASSERT_FALSE(bridge_addr.empty() || socks.empty()) << bridge.proc->Describe();
  std::string args;
  if (c.transport == "vesper") args = "cert=" + bridge.ArgsOf("vesper")["cert"] + ";iat-mode=0";

  int app_open = 0, tor_open = 0, short_reads = 0, failed_connects = 0;
  for (int done = 0; done < kRounds; done += kBatch) {
    std::vector<SocksConn> conns(kBatch);
    {
      std::vector<std::thread> dialers;
      for (int i = 0; i < kBatch; i++) {
        dialers.emplace_back([&, i] { conns[i] = TorSocks5Connect(socks, bridge_addr, args); });
      }
      for (auto& t : dialers) t.join();
    }
    for (auto& s : conns) {
      if (s.reply != 0) failed_connects++;
    }
    ASSERT_EQ(failed_connects, 0) << bridge.proc->Describe() << bridge.Log();
    // Every tunnel of the batch reaches Tor before anyone ends one.
    ASSERT_TRUE(PollUntil([&] { return tor.Up() >= done + kBatch; }, 10s))
        << tor.Up() << " of " << done + kBatch << " reached Tor\n"
        << bridge.proc->Describe() << bridge.Log();
    std::vector<AppSide> apps;
    for (auto& s : conns) {
      apps.push_back({s.sock.Fd()});
      ::fcntl(s.sock.Fd(), F_SETFL, ::fcntl(s.sock.Fd(), F_GETFL) | O_NONBLOCK);
      if (c.end == End::kAppFin) {
        const uint8_t byte = 'x';
        ASSERT_EQ(::send(s.sock.Fd(), &byte, 1, MSG_NOSIGNAL), 1);
        ::shutdown(s.sock.Fd(), SHUT_WR);
      }
    }
    const auto limit = Clock::now() + kCloseLimit;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      std::vector<pollfd> fds;
      for (auto& a : apps) {
        if (!a.closed) fds.push_back({a.fd, POLLIN, 0});
      }
      const bool tor_all_closed = c.end == End::kOrReset || tor.Closed() >= done + kBatch;
      if (fds.empty() && tor_all_closed) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now());
      if (left.count() <= 0) break;
      ::poll(fds.data(), fds.size(), int(std::min<long>(left.count(), 20)));
      for (auto& a : apps) {
        if (a.closed) continue;
        for (;;) {
          ssize_t n = ::recv(a.fd, buf.data(), buf.size(), 0);
          if (n > 0) {
            a.got += size_t(n);
            continue;
          }
          if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            a.closed = true;
          break;
        }
      }
    }
    for (auto& a : apps) {
      if (!a.closed) app_open++;
      if (a.closed && c.end == End::kOrDataThenFin && a.got != kOrBytes) short_reads++;
    }
    // What is still open at the limit is cut, so the next batch starts clean.
    if (c.end != End::kOrReset) {
      const int still = done + kBatch - tor.Closed();
      tor_open += still;
      if (still > 0) {
        tor.CutOpen();
        PollUntil([&] { return tor.Closed() >= done + kBatch; }, 5s);
      }
    }
  }
  EXPECT_EQ(app_open, 0) << "tunnels still open on the application's side after "
                         << kCloseLimit.count() << " s, of " << kRounds;
  EXPECT_EQ(tor_open, 0) << "tunnels still open on Tor's side after " << kCloseLimit.count()
                         << " s, of " << kRounds;
  EXPECT_EQ(short_reads, 0) << "tunnels that lost the ORPort's last bytes";
  // The application's last byte reached Tor whenever Tor had answered by
  // then; one that ends while Tor has still to answer ends the exchange,
  // and what it sent goes with it.
  if (c.end == End::kAppFin && (c.port == Port::kPlain || c.port == Port::kExtended)) {
    EXPECT_EQ(tor.Received(), kRounds) << "bytes Tor received, one from each tunnel";
  }
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (const char* t : {"vesper", "brume", "nimbus"}) {
    for (Port p : {Port::kPlain, Port::kExtended}) {
      for (End e : {End::kAppFin, End::kOrReset, End::kOrDataThenFin}) cases.push_back({t, p, e});
    }
    cases.push_back({t, Port::kExtendedMute, End::kAppFin});
    cases.push_back({t, Port::kExtendedSlow, End::kAppFin});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, TunnelEnd, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return CaseName(info.param); });

}  // namespace
}  // namespace vp::testing
