// Test fixtures shared by the proxy tests: a temporary directory, a loopback
// echo server on its own thread, and proxy daemons started and stopped by pid.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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

namespace vp::testing {

// The program run as Tor runs it: environment given, status lines read from
// its standard output, standard input held open (closing it ends a process
// started with TOR_PT_EXIT_ON_STDIN_CLOSE=1). Killed by pid when destroyed.
class PtProcess {
 public:
  // env entries are NAME=value; inherited TOR_PT_* variables are dropped.
  PtProcess(const std::vector<std::string>& args, const std::vector<std::string>& env);
  ~PtProcess();

  // The next line of standard output without its newline, or none when the
  // output ends or nothing comes within the limit.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads lines up to and including one that starts with `keyword`.
  std::vector<std::string> ReadUntil(const std::string& keyword,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The exit status, or -1 when it has not ended within the limit.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void CloseStdin();
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  std::string buffered_;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace vp::testing
