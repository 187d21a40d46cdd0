// A Redis client for commands whose answers are short: one connection at a
// time (TCP, TLS or a Unix socket), AUTH/SELECT/PING on connecting,
// pipelined commands, a watchdog for a server that stops answering, and
// reconnection with exponential back-off. hiredis formats the commands and
// parses the replies; the objects it builds are ours, so that nothing a
// server sends is held beyond what a caller asked for.
//
// A server is trusted for nothing: a reply longer than max_reply_bytes, an
// array, bytes that answer no request, or an answer of a type the command
// cannot get is a protocol error. The connection is then closed and
// replaced after the back-off, and the fault is reported once, as every
// outage is: one kUnavailable when it starts, one kRestored when the server
// is usable again (after a protocol error: when it answers a command again,
// not at its next PONG). An error reply (out of memory, a read-only replica)
// counts as an outage too, but the connection stays in use.
//
// The connection lives on a thread of its own; Send may be called from any
// thread, and every callback (the reply's, the events') runs on that
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "transports/vesper/redis/url.h"

namespace vp::transports::vesper::redis {

enum class ReplyType : uint8_t {
  kStatus = 1 << 0,
  kError = 1 << 1,
  kInteger = 1 << 2,
  kNil = 1 << 3,
  kString = 1 << 4,
};

// A set of reply types.
class ReplyTypes {
 public:
  constexpr ReplyTypes(std::initializer_list<ReplyType> types) {
    for (auto t : types) bits_ |= static_cast<uint8_t>(t);
  }
  constexpr bool Has(ReplyType t) const { return (bits_ & static_cast<uint8_t>(t)) != 0; }

 private:
  uint8_t bits_ = 0;
};

struct Reply {
  ReplyType type = ReplyType::kNil;
  std::string text;  // kStatus, kError, kString
  long long integer = 0;
};

struct ClientOptions {
  Target target;
  // The longest a command may wait for its reply before the connection
  // counts as stalled and is replaced.
  std::chrono::milliseconds request_timeout{100};
  // Bound on connecting, TLS and AUTH/SELECT/PING together.
  std::chrono::milliseconds connect_timeout{1000};
  // Reconnection waits start at min_backoff and double up to max_backoff.
  std::chrono::milliseconds min_backoff{100};
  std::chrono::milliseconds max_backoff{5000};
  // The longest reply accepted, and the most bytes buffered towards one.
  size_t max_reply_bytes = 1024;
};

struct Event {
  enum class Kind {
    kConnected,    // the first connection is up
    kUnavailable,  // an outage starts; `why` says what happened
    kRestored,     // usable again after an outage
  };
  Kind kind;
  std::string why;
};
using EventHandler = std::function<void(const Event&)>;

// A command as RESP, formatted by hiredis.
std::string FormatCommand(std::initializer_list<std::string_view> args);

class Client {
 public:
  // Starts the connection thread; the first attempt begins at once. Fails
  // only on local set-up (an unreadable CA file).
  static Result<std::unique_ptr<Client>> New(ClientOptions options, EventHandler on_event);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Called with the reply, or with none when there is no usable connection
  // or it ended before the reply (a reply of a type outside `accepted`
  // ends it).
  using Done = std::function<void(std::optional<Reply>)>;
  void Send(std::string command, ReplyTypes accepted, Done done);

  // True while a verified connection is up and not stalled: a caller can
  // skip commands that would only be refused.
  bool Usable() const;
  const ClientOptions& Options() const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vp::transports::vesper::redis
