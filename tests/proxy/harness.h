// Test fixtures shared by the proxy tests: a temporary directory, a loopback
// echo server on its own thread, and proxy daemons started and stopped by pid.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vp::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  // Writes a file in the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A port on 127.0.0.1 that was free a moment ago.
uint16_t FreePort();

// Echoes every byte back, for any number of connections, until destroyed.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  boost::asio::io_context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A child process, its output going to a log file; stopped by its pid with
// SIGTERM (then SIGKILL after a grace period) when destroyed.
class Daemon {
 public:
  // Starts argv and waits (at most 10 s) until 127.0.0.1:port accepts
  // connections. Null, with *why set, when the program is missing, exits or
  // never listens.
  static std::unique_ptr<Daemon> Start(const std::vector<std::string>& argv, uint16_t port,
                                       const std::string& logPath, std::string* why);
  ~Daemon();
  pid_t Pid() const { return pid_; }

 private:
  explicit Daemon(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// Whether an executable of that name is on the PATH or in /usr/sbin.
std::string FindProgram(const std::string& name);

std::string ReadFile(const std::string& path);

}  // namespace vp::testing
