// Fixtures for driving the built program as Tor does: blocking loopback
// sockets, a SOCKS5 client that packs transport arguments as Tor does, an
// echo service playing the ORPort, a fake Extended ORPort, free ports, and
// helpers that start the program in client or server mode and read its
// status lines.
//
//   ScratchDir dir;
//   EchoService orport;
//   auto bridge = StartBridge(dir, "brume", {{"TOR_PT_ORPORT", orport.Addr()}});
//   auto client = StartClient(dir, "brume");
//   auto c = TorSocks5Connect(client.AddrOf("CMETHOD", "brume"),
//                             bridge.AddrOf("SMETHOD", "brume"), "");
//   ASSERT_EQ(c.reply, 0);
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.h"

namespace vp::testing {

using namespace std::chrono_literals;

// A blocking TCP socket with 10-second send and receive limits, so no test
// can hang on it. Closed at destruction.
class Sock {
 public:
  Sock() = default;
  explicit Sock(int fd) : fd_(fd) {}
  ~Sock();
  Sock(Sock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Sock& operator=(Sock&& o) noexcept;
  static Sock Connect(const std::string& hostport);

  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // The descriptor, which the caller then closes.
  int Release() { return std::exchange(fd_, -1); }
  bool Send(std::span<const uint8_t> b);
  bool Send(std::string_view s) {
    return Send({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }
  // Exactly n bytes, or none when the stream ends or fails first.
  std::optional<std::vector<uint8_t>> Recv(size_t n);
  // At most n bytes as text: fewer when the stream ends, fails or times
  // out first.
  std::string RecvUpTo(size_t n);
  // Send and receive limits of `limit` instead of 10 s.
  void SetTimeouts(std::chrono::milliseconds limit);
  // What one read gives within `limit`: >0 bytes, 0 at end of stream, -1 on
  // error (a reset), -2 when nothing came.
  ssize_t RecvSome(std::span<uint8_t> b, std::chrono::milliseconds limit);
  // True when the peer closes (end of stream or reset) within the limit.
  bool ClosedByPeer(std::chrono::milliseconds limit = 5s);
  void Close();

 private:
  int fd_ = -1;
};

// All of `b` written to the blocking socket `fd`, or false; and exactly
// b.size() bytes read from it, or false when its stream ends or fails first.
bool SendAll(int fd, std::span<const uint8_t> b);
bool RecvAll(int fd, std::span<uint8_t> b);

// The Extended ORPort's SAFE_COOKIE hash: HMAC-SHA256 keyed with the
// cookie over `text`, the client's nonce and the server's.
std::array<uint8_t, 32> ExtOrPortHash(const std::array<uint8_t, 32>& cookie, std::string_view text,
                                      std::span<const uint8_t> client_nonce,
                                      std::span<const uint8_t> server_nonce);

// A port on 127.0.0.1 that was free a moment ago, for a daemon that must
// be told its port (Daemon::StartOnFreePort). Anything that can listen on
// port 0 and say where it listens should.
uint16_t FreePort();

// A port on 127.0.0.1 bound here and never listened on: connections to it
// are refused, and no other socket can take it while this lives.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Tor's side of a SOCKS5 CONNECT, with RFC 1929 credentials when `user` is
// not empty (no authentication otherwise). The target is "IPv4:port",
// "[IPv6]:port" or "name:port". `reply` is the REP byte, or -1 when the
// exchange broke before a reply.
struct SocksConn {
  Sock sock;
  int reply = -1;
};
SocksConn Socks5Connect(const std::string& socks_addr, const std::string& target,
                        const std::string& user = "", const std::string& pass = "");
// The same with the bridge line's arguments packed as Tor packs them: the
// first 255 bytes in the username, the rest in the password, and a lone NUL
// as the password when they fit. Empty arguments: no authentication.
SocksConn TorSocks5Connect(const std::string& socks_addr, const std::string& target,
                           const std::string& args);

// A loopback TCP service on its own threads. Subclasses serve each
// connection; the listener and every connection end at destruction.
class Service {
 public:
  Service();
  virtual ~Service();
  std::string Addr() const { return addr_; }
  uint16_t Port() const;
  int Connections() const { return accepted_.load(); }

 protected:
  void Start();  // called by the subclass constructor
  virtual void Serve(Sock& s) = 0;
  void Stop();  // called by the subclass destructor

 private:
  int listen_fd_ = -1;
  std::string addr_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
};

// Plays a plain ORPort: echoes every byte.
class EchoService final : public Service {
 public:
  EchoService() { Start(); }
  ~EchoService() override { Stop(); }

 protected:
  void Serve(Sock& s) override;
};

// Plays a server that does not speak the protocol: closes each connection
// unanswered.
class Closer final : public Service {
 public:
  Closer() { Start(); }
  ~Closer() override { Stop(); }

 protected:
  void Serve(Sock& s) override;
};

// Plays Tor's Extended ORPort: SAFE_COOKIE with the cookie in its file,
// then records USERADDR and TRANSPORT, answers, and echoes.
class FakeExtOrPort final : public Service {
 public:
  enum class Mode { kOkay, kDeny, kWrongHash };
  explicit FakeExtOrPort(std::string cookie_path);
  ~FakeExtOrPort() override { Stop(); }

  // Writes a fresh cookie file (as Tor does when it starts).
  void NewCookie();
  void SetMode(Mode m) { mode_ = m; }
  // The USERADDR and TRANSPORT bodies of each authenticated connection.
  std::vector<std::pair<std::string, std::string>> Seen();

 protected:
  void Serve(Sock& s) override;

 private:
  std::string cookie_path_;
  std::atomic<Mode> mode_{Mode::kOkay};
  std::mutex mu_;
  std::array<uint8_t, 32> cookie_{};
  std::vector<std::pair<std::string, std::string>> seen_;
};

// The program started as Tor starts it, with logging at INFO into its
// state directory.
struct PtProcess {
  std::unique_ptr<Process> proc;
  std::string state_dir;
  std::vector<std::string> lines;  // status lines up to and including the DONE line

  // The address of the first "<keyword> <name> ..." line (CMETHOD or SMETHOD).
  std::string AddrOf(std::string_view keyword, std::string_view name) const;
  // The ARGS: of the first "SMETHOD <name> ..." line, as key to value.
  std::map<std::string, std::string> ArgsOf(std::string_view name) const;
  std::string Log() const;
  // Polls the log for `needle`.
  bool WaitForLog(std::string_view needle, std::chrono::milliseconds limit = 5s) const;
  // Waits for the end of set-up, which goes on for a moment after the DONE
  // line (the sandbox, the program's "accepting connections" line): what a
  // test counts or reads in the log from then on is the running program's.
  bool WaitForSetUpEnd() const;
};

// The port a program started with "-metricsAddr <host>:0" serves its
// metrics on, waited for (at most `limit`) in its log, which names the port
// though it scrubs the address; empty when it never says.
std::string MetricsPortOf(const PtProcess& p, std::chrono::milliseconds limit = 5s);

// Starts the program with the given TOR_PT_* variables (plus the managed
// version, the state location "<dir>/<name>" and stdin watching, unless
// given) and waits for `done`; the status lines read are in `lines`.
PtProcess StartPt(const ScratchDir& dir, const std::string& name,
                  std::map<std::string, std::string> env, std::string_view done,
                  std::vector<std::string> extra_args = {});
// StartPt with the rest of the spawn options (such as a descriptor limit)
// given; its args and env are extended as StartPt's are.
// With `log` false the program runs without its log file (for a
// benchmark, which must not pay for logging).
PtProcess StartPtWith(const ScratchDir& dir, const std::string& name, SpawnOptions o,
                      std::string_view done, bool log = true);
PtProcess StartClient(const ScratchDir& dir, const std::string& transports);
// The Windows vesperproxy.exe named by VP_WIN64_VESPERPROXY, started
// through wine64 (VP_WINE64, else /usr/lib/wine/wine64) with this process's
// environment (WINEPREFIX, WINEDEBUG) as the base; none when it is not set.
std::optional<SpawnOptions> WindowsProgram();
PtProcess StartBridge(const ScratchDir& dir, const std::string& transport,
                      std::map<std::string, std::string> tor_env,
                      std::vector<std::string> extra_args = {});

}  // namespace vp::testing
