/*
 * Plays the parts around a pluggable transport in a test: it starts the program with Tor's
 * environment variables, reads the status lines it prints, dials its SOCKS port and stands in for
 * the relay behind it. A test starts a service, passes its address in the environment, takes
 * listening addresses from the status lines and connects through them. A service has one accepting
 * thread and one thread per connection, whose descriptors stay open until Stop. Those threads call
 * the virtual Serve, so subclasses call Start once their own members exist and Stop before these
 * go away.
 */
#include "support/pt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "crypto/hmac.h"
#include "crypto/random.h"

namespace vp::testing {

namespace {

// A blocking recv or send that makes no progress for 10 s fails with EAGAIN, which SendAll and
// RecvAll report as a failure like any other. TCP_NODELAY lets small handshake messages leave at
// once.
void SetDefaultOptions(int fd) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::pair<std::string, uint16_t> SplitV4(const std::string& hostport) {
  // The last colon separates the port, so a bracketed IPv6 address survives: "[::1]:443" gives
  // "[::1]" and 443. The brackets stay on the host. std::stoi throws when no number follows the
  // colon.
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("no port in " + hostport);
  return {hostport.substr(0, colon), uint16_t(std::stoi(hostport.substr(colon + 1)))};
}

// Declared early because EchoService and FakeExtOrPort share it; the definition is in the second
// unnamed namespace below.
void Echo(Sock& s);

// The line that says where the metrics are served:
// "... - metrics on http://[scrubbed]:PORT/metrics".
constexpr std::string_view kMetricsOpen = " - metrics on http://";

// A TCP socket bound to a port of 127.0.0.1 the system chose, which goes
// in *port; throws with `what` when that fails.
int BoundLoopbackSocket(const char* what, uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, which asks the system for a free port; getsockname then tells which
  // one it picked.
  socklen_t len = sizeof sa;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    // Saved first, because close may overwrite errno before the message is built.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(std::string(what) + ": " + std::strerror(err));
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

Sock::~Sock() {
  Close();
}

Sock& Sock::operator=(Sock&& o) noexcept {
  if (this != &o) {
    // The old descriptor is closed before the new one is taken over, and the source is left at -1
    // so that its destructor closes nothing.
    Close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Sock::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Sock Sock::Connect(const std::string& hostport) {
  auto [host, port] = SplitV4(hostport);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return Sock();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Sock();
  // Set before connecting because on Linux the send timeout also bounds connect itself.
  SetDefaultOptions(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return Sock();
  }
  return Sock(fd);
}

bool SendAll(int fd, std::span<const uint8_t> b) {
  size_t off = 0;
  while (off < b.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test process. A short write is continued from `off`.
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

bool RecvAll(int fd, std::span<uint8_t> b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t r = ::recv(fd, b.data() + off, b.size() - off, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    off += size_t(r);
  }
  return true;
}

std::array<uint8_t, 32> ExtOrPortHash(const std::array<uint8_t, 32>& cookie, std::string_view text,
                                      std::span<const uint8_t> client_nonce,
                                      std::span<const uint8_t> server_nonce) {
  // The order is part of the protocol: text, client nonce, server nonce. The text differs for the
  // two directions, so one side's hash cannot serve as the other's answer.
  std::vector<uint8_t> msg(text.begin(), text.end());
  msg.insert(msg.end(), client_nonce.begin(), client_nonce.end());
  msg.insert(msg.end(), server_nonce.begin(), server_nonce.end());
  return crypto::HmacSha256Sum(cookie, msg);
}

void Closer::Serve(Sock& s) {
  ::shutdown(s.Fd(), SHUT_RDWR);
}

bool Sock::Send(std::span<const uint8_t> b) {
  return SendAll(fd_, b);
}

std::optional<std::vector<uint8_t>> Sock::Recv(size_t n) {
  std::vector<uint8_t> out(n);
  if (!RecvAll(fd_, out)) return std::nullopt;
  return out;
}

std::string Sock::RecvUpTo(size_t n) {
  std::string out;
  std::vector<char> buf(65536);
  while (out.size() < n) {
    ssize_t r = ::recv(fd_, buf.data(), std::min(buf.size(), n - out.size()), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf.data(), size_t(r));
  }
  return out;
}

void Sock::SetTimeouts(std::chrono::milliseconds limit) {
  // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A limit
  // of 0 means no timeout at all to the socket layer.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

ssize_t Sock::RecvSome(std::span<uint8_t> b, std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  // Silence gets its own value because 0 already means end of stream.
  if (r == 0) return -2;
  if (r < 0) return -1;
  ssize_t got = ::recv(fd_, b.data(), b.size(), 0);
  return got < 0 ? -1 : got;
}

bool Sock::ClosedByPeer(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  uint8_t buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd_, POLLIN, 0};
    // Polling in 50 ms slices rechecks the deadline regularly. Data that arrives meanwhile is read
    // and thrown away, so call this when the remaining bytes no longer matter.
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
  return false;
}

SocksConn Socks5Connect(const std::string& socks_addr, const std::string& target,
                        const std::string& user, const std::string& pass) {
  // Each early return below hands back `reply` at -1, though the socket may still be open; test
  // `reply`, not just Ok().
  SocksConn out;
  out.sock = Sock::Connect(socks_addr);
  Sock& s = out.sock;
  if (!s.Ok()) return out;
  const bool auth = !user.empty();
  // Version 5 and a single offered method: 2 for username and password, 0 for none. The proxy must
  // pick exactly that one.
  if (!s.Send(std::vector<uint8_t>{5, 1, uint8_t(auth ? 2 : 0)})) return out;
  auto m = s.Recv(2);
  if (!m || (*m)[0] != 5 || (*m)[1] != (auth ? 2 : 0)) return out;
  if (auth) {
    // The credentials message has its own version number, 1. Each length is one byte, so user and
    // password may be at most 255 bytes long.
    std::vector<uint8_t> a = {1, uint8_t(user.size())};
    a.insert(a.end(), user.begin(), user.end());
    a.push_back(uint8_t(pass.size()));
    a.insert(a.end(), pass.begin(), pass.end());
    if (!s.Send(a)) return out;
    auto st = s.Recv(2);
    if (!st || (*st)[1] != 0) return out;
  }
  auto [host, port] = SplitV4(target);
  std::vector<uint8_t> req = {5, 1, 0};
  in_addr ip4{};
  in6_addr ip6{};
  if (host.starts_with("[") && host.ends_with("]") &&
      inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &ip6) == 1) {
    req.push_back(4);
    req.insert(req.end(), ip6.s6_addr, ip6.s6_addr + 16);
  } else if (inet_pton(AF_INET, host.c_str(), &ip4) == 1) {
    req.push_back(1);
    // inet_pton stores the address in network order already, so its bytes are copied as they lie.
    auto* b = reinterpret_cast<const uint8_t*>(&ip4);
    req.insert(req.end(), b, b + 4);
  } else {
    // Anything that is not an address goes out as a name, with a length byte before it, and is
    // left to the proxy to resolve.
    req.push_back(3);
    req.push_back(uint8_t(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  req.push_back(uint8_t(port >> 8));
  req.push_back(uint8_t(port));
  if (!s.Send(req)) return out;
  // Ten bytes make a reply with an IPv4 bound address: 4 of header, 4 of address, 2 of port. The
  // second byte is the result.
  auto rep = s.Recv(10);
  if (rep) out.reply = (*rep)[1];
  return out;
}

SocksConn TorSocks5Connect(const std::string& socks_addr, const std::string& target,
                           const std::string& args) {
  if (args.empty()) return Socks5Connect(socks_addr, target);
  std::string user = args.substr(0, 255);
  // 300 bytes of arguments give a 255-byte username and a 45-byte password; exactly 255 bytes
  // still fit and give the lone NUL.
  std::string pass = args.size() > 255 ? args.substr(255) : std::string(1, '\0');
  return Socks5Connect(socks_addr, target, user, pass);
}

uint16_t FreePort() {
  // The temporary gives the port up again at the end of this statement, so another process may
  // take it before the caller does.
  return ClosedPort().Port();
}

ClosedPort::ClosedPort() {
  fd_ = BoundLoopbackSocket("closed port", &port_);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

Service::Service() {
  uint16_t port = 0;
  listen_fd_ = BoundLoopbackSocket("service", &port);
  // Connections can queue from here on, but nothing accepts them until Start, when the subclass's
  // Serve can be called.
  if (::listen(listen_fd_, 128) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error(std::string("service: ") + std::strerror(errno));
  }
  addr_ = "127.0.0.1:" + std::to_string(port);
}

Service::~Service() = default;

uint16_t Service::Port() const {
  return SplitV4(addr_).second;
}

void Service::Start() {
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Stop sets the flag before it shuts the listener down, so the failed accept that results
        // is recognised here. Errors other than the two below end accepting for good.
        if (stopping_) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      SetDefaultOptions(fd);
      accepted_++;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] {
        // The worker owns a duplicate, and the original stays in `fds_` until Stop, so Stop never
        // shuts down a descriptor number that has been reused. It also means that returning from
        // Serve does not close the connection; Closer therefore shuts it down explicitly.
        Sock s(::dup(fd));
        Serve(s);
      });
    }
  });
}

void Service::Stop() {
  // The order matters: set the flag, wake the acceptor, join it, and only then close the listener.
  // After the join no new connection or worker can appear.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Wakes workers blocked in recv or send, which would otherwise hold up the joins until their
    // timeouts. The descriptors are closed after the last worker has ended.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  for (int fd : fds_) ::close(fd);
}

void EchoService::Serve(Sock& s) {
  Echo(s);
}

namespace {

void Echo(Sock& s) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    ssize_t n = ::recv(s.Fd(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // Ends on end of stream, on an error, and also after 10 s without data because of the receive
    // timeout.
    if (n <= 0) return;
    if (!s.Send(std::span(buf.data(), size_t(n)))) return;
  }
}

}  // namespace

FakeExtOrPort::FakeExtOrPort(std::string cookie_path) : cookie_path_(std::move(cookie_path)) {
  // The cookie must be in place before Start, since a connection may be served immediately
  // afterwards.
  NewCookie();
  Start();
}

void FakeExtOrPort::NewCookie() {
  std::lock_guard lock(mu_);
  crypto::RandomBytes(cookie_);
  // The file is 64 bytes: a 32-byte header line and the 32-byte cookie. The stream closes before
  // the lock is released, so the file is written by the time a new connection can copy the cookie.
  std::ofstream f(cookie_path_, std::ios::binary | std::ios::trunc);
  f << "! Extended ORPort Auth Cookie !\n";
  f.write(reinterpret_cast<const char*>(cookie_.data()), cookie_.size());
}

std::vector<std::pair<std::string, std::string>> FakeExtOrPort::Seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

void FakeExtOrPort::Serve(Sock& s) {
  std::array<uint8_t, 32> cookie;
  {
    std::lock_guard lock(mu_);
    cookie = cookie_;
  }
  // Cookie and mode are read once, so NewCookie or SetMode during a connection affects later ones,
  // not this one.
  const Mode mode = mode_;
  // Offers authentication type 1, then 0 to end the list. The 33-byte answer is the chosen type
  // and the client's 32-byte nonce.
  if (!s.Send(std::vector<uint8_t>{1, 0})) return;
  auto hello = s.Recv(33);
  if (!hello || (*hello)[0] != 1) return;
  std::span<const uint8_t> client_nonce(hello->data() + 1, 32);
  std::array<uint8_t, 32> server_nonce;
  crypto::RandomBytes(server_nonce);
  auto sh = ExtOrPortHash(cookie, "ExtORPort authentication server-to-client hash", client_nonce,
                          server_nonce);
  // One flipped bit is enough to make the hash wrong, while the message keeps its normal length
  // and the exchange goes on if the client accepts it.
  if (mode == Mode::kWrongHash) sh[0] ^= 0x80;
  std::vector<uint8_t> answer(sh.begin(), sh.end());
  answer.insert(answer.end(), server_nonce.begin(), server_nonce.end());
  if (!s.Send(answer)) return;
  auto ch = s.Recv(32);
  if (!ch) return;
  auto want = ExtOrPortHash(cookie, "ExtORPort authentication client-to-server hash", client_nonce,
                            server_nonce);
  const bool ok = std::equal(want.begin(), want.end(), ch->begin());
  if (!s.Send(std::vector<uint8_t>{uint8_t(ok ? 1 : 0)}) || !ok) return;
  std::string user_addr, transport;
  for (;;) {
    auto head = s.Recv(4);
    if (!head) return;
    // Command and length are two big-endian bytes each: 00 02 00 05 announces a TRANSPORT body of
    // 5 bytes. Unknown commands are read past and ignored, and command 0 ends the list.
    uint16_t cmd = uint16_t((*head)[0] << 8 | (*head)[1]);
    size_t len = size_t((*head)[2] << 8 | (*head)[3]);
    std::string body;
    if (len > 0) {
      auto b = s.Recv(len);
      if (!b) return;
      body.assign(b->begin(), b->end());
    }
    if (cmd == 0x0001) user_addr = body;
    if (cmd == 0x0002) transport = body;
    if (cmd == 0x0000) break;
  }
  {
    // Recorded before the answer goes out, so a test that has seen the connection accepted or
    // denied finds it in Seen().
    std::lock_guard lock(mu_);
    seen_.emplace_back(user_addr, transport);
  }
  if (mode == Mode::kDeny) {
    s.Send(std::vector<uint8_t>{0x10, 0x01, 0, 0});
    return;
  }
  if (!s.Send(std::vector<uint8_t>{0x10, 0x00, 0, 0})) return;
  Echo(s);
}

std::string PtProcess::AddrOf(std::string_view keyword, std::string_view name) const {
  for (const auto& l : lines) {
    auto parts = std::vector<std::string>();
    size_t start = 0;
    for (;;) {
      size_t sp = l.find(' ', start);
      // On the last word `sp` is npos, and substr then simply takes the rest of the line.
      parts.push_back(l.substr(start, sp - start));
      if (sp == std::string::npos) break;
      start = sp + 1;
    }
    if (parts.size() >= 3 && parts[0] == keyword && parts[1] == name) {
      return keyword == "CMETHOD" ? parts.at(3) : parts[2];
    }
  }
  return "";
}

std::map<std::string, std::string> PtProcess::ArgsOf(std::string_view name) const {
  std::map<std::string, std::string> out;
  // The trailing space keeps "brume" from matching a longer name that begins the same way.
  const std::string head = "SMETHOD " + std::string(name) + " ";
  for (const auto& l : lines) {
    if (!l.starts_with(head)) continue;
    size_t at = l.find(" ARGS:");
    if (at == std::string::npos) return out;
    std::string args = l.substr(at + 6);
    args = args.substr(0, args.find(' '));
    size_t start = 0;
    while (start < args.size()) {
      size_t comma = args.find(',', start);
      std::string kv = args.substr(start, comma - start);
      // Splitting at the first '=' keeps later ones in the value: "cert=AB=" gives "cert" and
      // "AB=". An item without '=' is dropped.
      size_t eq = kv.find('=');
      if (eq != std::string::npos) out[kv.substr(0, eq)] = kv.substr(eq + 1);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return out;
  }
  return out;
}

std::string PtProcess::Log() const {
  return ReadWholeFile(state_dir + "/vesperproxy.log").value_or("");
}

bool PtProcess::WaitForLog(std::string_view needle, std::chrono::milliseconds limit) const {
  // Each poll rereads the file from its beginning, so text logged before the call matches at once.
  return PollUntil([&] { return Log().find(needle) != std::string::npos; }, limit);
}

bool PtProcess::WaitForSetUpEnd() const {
  return WaitForLog("accepting connections");
}

std::string MetricsPortOf(const PtProcess& p, std::chrono::milliseconds limit) {
  if (!p.WaitForLog(kMetricsOpen, limit)) return "";
  const std::string log = p.Log();
  const size_t colon = log.find(':', log.find(kMetricsOpen) + kMetricsOpen.size());
  const size_t slash = log.find('/', colon);
  if (colon == std::string::npos || slash == std::string::npos) return "";
  return log.substr(colon + 1, slash - colon - 1);
}

PtProcess StartPt(const ScratchDir& dir, const std::string& name,
                  std::map<std::string, std::string> env, std::string_view done,
                  std::vector<std::string> extra_args) {
  SpawnOptions o;
  o.args = std::move(extra_args);
  o.env = std::move(env);
  return StartPtWith(dir, name, std::move(o), done);
}

PtProcess StartPtWith(const ScratchDir& dir, const std::string& name, SpawnOptions o,
                      std::string_view done, bool log) {
  PtProcess p;
  auto given = o.env.find("TOR_PT_STATE_LOCATION");
  // A state location given by the caller wins, and Log() then reads from there. The emplace calls
  // below likewise leave variables already set untouched.
  p.state_dir = given != o.env.end() ? given->second : dir.Join(name);
  // Appended, so that a wrapper's own argv (a namespace's exec) stays first.
  if (log) o.args.insert(o.args.end(), {"-enableLogging", "-logLevel", "INFO"});
  o.env.emplace("TOR_PT_MANAGED_TRANSPORT_VER", "1");
  o.env.emplace("TOR_PT_STATE_LOCATION", p.state_dir);
  o.env.emplace("TOR_PT_EXIT_ON_STDIN_CLOSE", "1");
  p.proc = std::make_unique<Process>(o);
  // The result is not checked: after 10 s without `done`, `lines` holds whatever was printed, and
  // AddrOf gives an empty string for a missing line.
  p.proc->WaitForStdout(done, 10s);
  p.lines = SplitLines(p.proc->Stdout());
  return p;
}

PtProcess StartClient(const ScratchDir& dir, const std::string& transports) {
  // The directory name is fixed, so two clients started from one ScratchDir share their state
  // directory and log.
  return StartPt(dir, "client", {{"TOR_PT_CLIENT_TRANSPORTS", transports}}, "CMETHODS DONE\n");
}

std::optional<SpawnOptions> WindowsProgram() {
  const char* exe = std::getenv("VP_WIN64_VESPERPROXY");
  if (exe == nullptr || *exe == '\0') return std::nullopt;
  const char* wine = std::getenv("VP_WINE64");
  SpawnOptions o;
  o.path = wine != nullptr && *wine != '\0' ? wine : "/usr/lib/wine/wine64";
  // Wine is the program executed, so the exe has to be its first argument; StartPtWith adds the
  // logging options after it.
  o.args = {exe};
  o.inherit_env = true;
  return o;
}

PtProcess StartBridge(const ScratchDir& dir, const std::string& transport,
                      std::map<std::string, std::string> tor_env,
                      std::vector<std::string> extra_args) {
  tor_env.emplace("TOR_PT_SERVER_TRANSPORTS", transport);
  // Port 0 lets the system choose, and AddrOf("SMETHOD", ...) tells the result. A bind address
  // already in `tor_env` is kept.
  tor_env.emplace("TOR_PT_SERVER_BINDADDR", transport + "-127.0.0.1:0");
  return StartPt(dir, "bridge", std::move(tor_env), "SMETHODS DONE\n", std::move(extra_args));
}

}  // namespace vp::testing
