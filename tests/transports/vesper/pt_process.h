// Runs the built binary as Tor runs a managed transport, and speaks to it
// over blocking loopback sockets. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vp::transports::vesper::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child started with exactly the given environment; killed (by pid) and
// reaped when the object goes.
class PtProcess {
 public:
  // Starts `bin` with its stdin and stdout on pipes; stderr is inherited. The path is used as
  // given, without a PATH search. A failure does not throw but leaves `pid_` at -1, so callers
  // should ask Started() first.
  PtProcess(const std::string& bin, const std::map<std::string, std::string>& env,
            std::vector<std::string> extraArgs = {}) {
    int out[2], in[2];
    // Close-on-exec keeps the original pipe ends out of the child, while the copies made by dup2
    // on 0 and 1 stay open. If the child inherited the write end of its own stdin, it could never
    // see end of file there.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    // Pointers are taken only once `envStrings` is complete, since growing that vector can move
    // the strings. Both pointer arrays must end in a null, and the strings must live until
    // posix_spawn returns.
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = {bin};
    for (auto& a : extraArgs) argStrings.push_back(a);
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    // The pid is unspecified after a failed spawn, so it is set back to -1 for the destructor's
    // check.
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    // The child's ends are closed in this process by now, so reading reports end of file once the
    // child's stdout is gone. Keeping `stdin_` open means the child sees no end of input while
    // this object lives.
    stdout_ = out[0];
    stdin_ = in[1];
  }
  ~PtProcess() {
    // The check matters: kill with -1 would signal every process this user may reach. SIGKILL
    // cannot be caught, and the wait after it removes the zombie.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
    if (stdin_ >= 0) ::close(stdin_);
  }
  // A copy would kill the same pid and close the same descriptors a second time.
  PtProcess(const PtProcess&) = delete;
  PtProcess& operator=(const PtProcess&) = delete;

  // Tells that the spawn worked, not that the child is still running.
  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // The next status line, or none after `limit`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = 10s) {
    // One deadline for the whole call, so a child that sends a few bytes at a time cannot extend
    // it.
    auto end = Clock::now() + limit;
    for (;;) {
      // Buffered text is used before the pipe is read. If one read brings "A\nB\n", this call
      // returns A and the next one returns B without polling.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      // This must come before the poll, as a negative time-out would make it wait without end.
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[4096];
      ssize_t n = ::read(stdout_, tmp, sizeof tmp);
      // At end of file an unfinished last line is not returned; it stays in `buf_`.
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  // Reads status lines until one starts with `prefix` (all lines seen go to `seen`).
  std::optional<std::string> WaitFor(const std::string& prefix, std::vector<std::string>* seen) {
    // Gives up after 32 lines. Each has ReadLine's own limit of 10 seconds, so the worst case is
    // about 320 seconds and not 10.
    for (int i = 0; i < 32; ++i) {
      auto l = ReadLine();
      if (!l) return std::nullopt;
      if (seen) seen->push_back(*l);
      if (l->rfind(prefix, 0) == 0) return l;
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1, stdin_ = -1;
  std::string buf_;
};

inline bool sendAllFd(int fd, const void* data, size_t n) {
  auto p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; otherwise SIGPIPE would end the test process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A blocking TCP socket with a receive time-out.
class Sock {
 public:
  explicit Sock(int fd = -1) : fd_(fd) {}
  // The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
  Sock(Sock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Sock& operator=(Sock&& o) noexcept {
    // The swap hands the old descriptor to `o`, which closes it when it is destroyed, not at the
    // moment of the assignment.
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Sock() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting makes a second Close harmless. The number may by then belong to another open file.
    fd_ = -1;
  }
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

  // Takes a numeric IPv4 address and a port, with no name lookup. A refused connection gives an
  // invalid Sock, which ok() reports, while a port that is not a number makes std::stoi throw.
  static Sock Connect(const std::string& hostport) {
    auto colon = hostport.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(hostport.substr(colon + 1))));
    ::inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &a.sin_addr);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return Sock();
    }
    // Turns off Nagle's algorithm, so small writes are sent at once instead of being held back to
    // be merged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Sock(fd);
  }

  bool SendAll(const void* data, size_t n) { return sendAllFd(fd_, data, n); }
  bool SendAll(const std::vector<uint8_t>& b) { return SendAll(b.data(), b.size()); }

  // >0 bytes, 0 at end of stream, -1 on error (a reset), -2 when nothing
  // came within `limit`.
  ssize_t Recv(void* buf, size_t n, std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (r == 0) return -2;
    if (r < 0) return -1;
    // poll also reports a closed or reset connection as ready, and recv then tells them apart. It
    // returns what has arrived, which may be less than `n`.
    ssize_t got = ::recv(fd_, buf, n, 0);
    return got < 0 ? -1 : got;
  }

  // All or nothing for the caller: end of stream, an error and a time-out all give false. Bytes
  // read before that are already gone from the stream, so the call cannot simply be repeated.
  bool RecvAll(void* buf, size_t n, std::chrono::milliseconds limit) {
    auto p = static_cast<uint8_t*>(buf);
    // The limit covers all the pieces together; each Recv gets only what is left of it.
    auto end = Clock::now() + limit;
    while (n > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      ssize_t r = Recv(p, n, left);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

 private:
  int fd_;
};

// A listening socket on 127.0.0.1 with an ephemeral port.
inline int listenLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 from the zeroed struct asks the kernel for a free port, which getsockname reads back
  // below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 128);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A free loopback port (bound and released; good enough for a test).
inline uint16_t freePort() {
  uint16_t port = 0;
  int fd = listenLoopback(port);
  ::close(fd);
  return port;
}

// Stands in for the bridge's ORPort: echoes every connection, one thread
// each, until stopped.
class EchoServer {
 public:
  // The listening socket and its port exist before the thread starts, so Addr() is valid and
  // connections can queue as soon as the constructor returns.
  EchoServer() {
    fd_ = listenLoopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  // The order matters. The accept thread is joined before `workers_` is touched, because it is the
  // one that adds to that vector; only then are the workers joined. They notice `stop_` within
  // about 100 ms, the length of their poll.
  ~EchoServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (auto& t : workers_) t.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short time-out lets the loop look at `stop_` again even when nobody connects.
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The descriptor is captured by value, as `c` belongs to one pass of the loop. From here on
      // the worker owns it and closes it when the echo ends.
      workers_.emplace_back([this, c] {
        std::vector<char> buf(65536);
        while (!stop_) {
          pollfd q{c, POLLIN, 0};
          if (::poll(&q, 1, 100) <= 0) continue;
          ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          if (!sendAllFd(c, buf.data(), static_cast<size_t>(n))) break;
        }
        ::close(c);
      });
    }
  }
  int fd_;
  uint16_t port_ = 0;
  // Atomic because the destroying thread writes it while the accept thread and the workers read
  // it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// Tor's SOCKS5 greeting with the transport arguments in the username (and
// a lone NUL as the password when they fit, as Tor does). Returns the
// connected, tunnelled socket, or an invalid one with the reply code.
inline Sock socksConnect(const std::string& socksAddr, const std::string& target,
                         const std::string& args, int* replyCode = nullptr) {
  Sock s = Sock::Connect(socksAddr);
  if (!s.ok()) return s;
  // Version 5, one method on offer, and that method is 2, username and password. Any other choice
  // by the proxy ends the attempt.
  uint8_t hello[] = {5, 1, 2};
  s.SendAll(hello, 3);
  uint8_t method[2];
  if (!s.RecvAll(method, 2, 10s) || method[1] != 2) return Sock();
  // Each field has a one-byte length, so the arguments are split at 255: 300 bytes become a
  // 255-byte username and a 45-byte password. Together they can carry 510 bytes at most.
  std::string user = args.substr(0, 255), pass = args.size() > 255 ? args.substr(255) : "";
  // The password field may not be empty in this sub-negotiation, so one NUL byte fills it.
  if (pass.empty()) pass = std::string(1, '\0');
  std::vector<uint8_t> auth = {1, static_cast<uint8_t>(user.size())};
  auth.insert(auth.end(), user.begin(), user.end());
  auth.push_back(static_cast<uint8_t>(pass.size()));
  auth.insert(auth.end(), pass.begin(), pass.end());
  s.SendAll(auth);
  uint8_t authReply[2];
  if (!s.RecvAll(authReply, 2, 10s) || authReply[1] != 0) return Sock();
  auto colon = target.rfind(':');
  uint16_t port = static_cast<uint16_t>(std::stoi(target.substr(colon + 1)));
  // Version 5, CONNECT, a reserved zero, and address type 1 for IPv4. The four address bytes that
  // follow are already in network order from inet_pton.
  std::vector<uint8_t> req = {5, 1, 0, 1};
  in_addr ip{};
  ::inet_pton(AF_INET, target.substr(0, colon).c_str(), &ip);
  auto ipb = reinterpret_cast<uint8_t*>(&ip);
  req.insert(req.end(), ipb, ipb + 4);
  // The port goes high byte first: 8080 is sent as 0x1f, 0x90.
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port));
  s.SendAll(req);
  uint8_t reply[10];
  // Ten bytes is the size of a reply with an IPv4 address: 4 of header, 4 of address and 2 of
  // port. The limit is longer than for the earlier steps, as the proxy may first have to reach the
  // target.
  if (!s.RecvAll(reply, 10, 70s)) return Sock();
  // Written only when a full reply arrived, for success as well as refusal. After an earlier
  // failure the caller's variable keeps its old value, so it should be initialised.
  if (replyCode) *replyCode = reply[1];
  if (reply[1] != 0) return Sock();
  return s;
}

}  // namespace vp::transports::vesper::e2e
