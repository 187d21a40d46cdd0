// courier_lite: a client-only transport that carries the stream in the bodies
// of HTTP POST requests to a web server, over TLS for https URLs and
// optionally through a front domain (the TCP and TLS connection, with its
// server name, go to the front; the Host header names the real server).
//
// Each connection is one session, named by a random "X-Session-Id" header on
// every request. A worker coroutine per connection sends what was written
// (merged, at most kMaxPayloadLength bytes a request) and queues each answer's
// body for reading; when neither side has anything to say it polls with an
// empty request, after 100 ms, then 1.5 times longer each idle pass up to 5 s,
// and immediately again after any traffic.
//
// Client arguments: "url" (required, http or https) and "front" (optional,
// host or host:port).
#pragma once

#include <boost/url/url.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/args.h"
#include "core/error.h"
#include "transports/base/base.h"

namespace vp::transports::courierlite {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The most payload carried by one request and delivered from one answer.
inline constexpr size_t kMaxPayloadLength = 0x10000;
// The capacity of each of a connection's queues (written chunks, received bodies).
inline constexpr size_t kMaxChanBacklog = 16;
inline constexpr std::chrono::nanoseconds kInitPollInterval = 100ms;
inline constexpr double kPollIntervalGrowth = 1.5;
inline constexpr std::chrono::nanoseconds kMaxPollInterval = 5s;
// The most attempts of one request answered with a status other than 200.
inline constexpr int kMaxRetries = 10;
inline constexpr std::chrono::nanoseconds kRetryDelay = 30s;

// The waits of a connection. The program always uses the defaults; tests
// shorten them to keep their run time low.
struct Timing {
  std::chrono::nanoseconds init_poll_interval = courierlite::kInitPollInterval;
  std::chrono::nanoseconds max_poll_interval = courierlite::kMaxPollInterval;
  std::chrono::nanoseconds retry_delay = courierlite::kRetryDelay;
};

// The idle interval after `cur`: from 0 the initial one, else 1.5 times longer
// (truncated to whole nanoseconds) up to the cap.
std::chrono::nanoseconds NextPollInterval(std::chrono::nanoseconds cur, const Timing& timing);

// Reads and writes on a connection whose session has ended.
extern const Error kErrClosedPipe;  // "io: read/write on closed pipe"
// A second Close.
extern const Error kErrFileClosed;  // "file already closed"

// What ParseArgs produces; also the connection's remote address.
struct ClientArgs final : base::ParsedArgs {
  boost::urls::url url;
  std::string front;  // empty when not given

  std::string Network() const { return "courier_lite"; }
  // "courier_lite:" front ":" url.
  std::string String() const;
};

// "missing argument 'url'", "malformed url: '%s'", "invalid scheme: '%s'".
Result<std::shared_ptr<const ClientArgs>> NewClientArgs(const Args& args);

// 32 lower-case hexadecimal characters: the first half of the SHA-256 of 64
// random bytes.
Result<std::string> NewSessionId();

class Transport final : public base::Transport {
 public:
  explicit Transport(Timing timing = {}) : timing_(timing) {}
  Result<base::ClientFactoryPtr> ClientFactory(const std::string& state_dir) const override;
  std::string Name() const override { return "courier_lite"; }
  std::vector<std::string> ServerOptionKeys() const override { return {}; }
  // Always "server not supported".
  Result<base::ServerFactoryPtr> ServerFactory(
      const std::string& state_dir, const std::optional<vp::Args>& options) const override;

 private:
  Timing timing_;
};

// Close with its result, for a connection this transport made: no error the
// first time, kErrFileClosed on every later call (Conn::Close drops it).
Result<void> CloseConn(net::Conn& conn);

// The transport as the registry holds it.
base::TransportPtr NewTransport(Timing timing = {});

}  // namespace vp::transports::courierlite
