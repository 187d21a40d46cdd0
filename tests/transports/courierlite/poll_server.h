// A polling HTTP server for the courier_lite tests, on loopback.
//
// It keeps one session per "X-Session-Id": the first request of a session
// opens a TCP connection to the target (by default its own echo server), each
// request body is written there, and each answer carries what the target has
// sent since (at most 65536 bytes). It records every request and can be told
// to misbehave: answer with another status, send a given (oversized) body,
// compress with gzip, drop every connection after one answer, or hold answers.
//
// It runs on a thread of its own; all methods are safe to call from the test.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/args.h"

namespace vp::testing {

// A courier_lite bridge line's arguments: the url, and a front when given.
// (Brace lists of strings inside coroutines trip g++ 12.)
inline vp::Args UrlArgs(const std::string& url, const std::string& front = "") {
  vp::Args a;
  a.Add("url", url);
  if (!front.empty()) a.Add("front", front);
  return a;
}

class PollServer {
 public:
  using Clock = std::chrono::steady_clock;

  struct Record {
    Clock::time_point at;        // request fully received
    Clock::time_point answered;  // answer about to be written
    int connection = 0;          // which accepted TCP connection carried it
    std::string method, target;
    std::string session;  // X-Session-Id, empty when absent
    std::string body;
    std::string host;
    std::optional<std::string> user_agent;
    std::optional<std::string> content_length;
    std::string accept_encoding;
    int status = 0;
    size_t answer_size = 0;  // body bytes answered, before any compression
  };

  // `target` is "host:port"; empty means the server's own echo service.
  explicit PollServer(std::string target = "");
  ~PollServer();
  PollServer(const PollServer&) = delete;
  PollServer& operator=(const PollServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string EchoAddr() const { return "127.0.0.1:" + std::to_string(echo_port_); }

  // The next `count` requests are answered with `status` and a short body,
  // and are not relayed.
  void FailNext(int count, int status = 503);
  // The next 200 answer carries exactly `body` (the session's data waits).
  void NextBody(std::string body);
  // Answers are gzip-compressed.
  void SetGzip(bool on);
  // Answers are labelled gzip but sent as they are.
  void SetFalseGzip(bool on);
  // Answers promise 100 bytes more than they carry, and the connection closes.
  void SetTruncated(bool on);
  // Answers are sent with chunked transfer coding.
  void SetChunked(bool on);
  // Every answer closes its connection, saying so.
  void SetKeepAlive(bool on);
  // Every answer promises to keep its connection open, which is then closed.
  void SetSilentClose(bool on);
  // Answers are held this long before they are written.
  void SetDelay(std::chrono::milliseconds d);
  // Every answer carries this many filler bytes instead of session data.
  void SetFiller(size_t n);

  std::vector<Record> Records();
  // Requests read so far, answered or not.
  size_t Received();
  // Waits until `pred` holds for the records, at most `limit`.
  bool WaitFor(const std::function<bool(const std::vector<Record>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  int Connections();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0, echo_port_ = 0;
};

}  // namespace vp::testing
