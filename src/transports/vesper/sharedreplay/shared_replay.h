// A replay filter shared by several bridge processes of one identity,
// through a Redis server.
//
// Each handshake MAC is recorded as `SET vesper:replay:<digest> 1 NX PX ttl`:
// the first process to record it gets OK (fresh), every later one gets nil
// (replayed). Redis only ever sees the digest, a keyed HMAC-SHA256 of the MAC
// under a key derived from the bridge identity all processes share; never
// the MAC itself, a key, or any address.
//
// The shared filter is an addition to the in-process one, never a
// replacement: a verdict is only as good as the Redis server's availability.
// When the server is unreachable, slow, refuses the command or breaks the
// protocol, TestAndSet answers kUnavailable within the request time-out and
// the caller relies on its local filter alone. The connection itself is the
// Redis client's (redis/client.h). The filter reports, through the
// Reporter it is given, once when a fault starts and once when sharing
// resumes, never per request; and once when it refuses more than half of
// the handshakes of a minute (at least kRefusalSample of them), all of
// which the local filter had passed: a server that answers nil to every SET
// would otherwise refuse every client, silently.
//
// The connection lives on a thread of its own, so no caller's thread ever
// waits on the network: TestAndSet posts the command there and waits on a
// timer of the caller's executor for the answer or the time-out, whichever
// comes first. The caller's executor must run on one thread (each worker of
// the pool does).
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "transports/base/base.h"
#include "transports/vesper/redis/url.h"

namespace vp::transports::vesper::sharedreplay {

inline constexpr std::string_view kKeyPrefix = "vesper:replay:";
inline constexpr size_t kDigestKeyLength = 32;
using DigestKey = std::array<uint8_t, kDigestKeyLength>;

// The digest key from a secret every process of the bridge holds (its
// identity private key): HKDF-SHA256 with a fixed label, so the secret
// itself is never used as the key.
DigestKey DeriveDigestKey(std::span<const uint8_t> shared_secret);

enum class Verdict {
  kFresh,        // recorded now: no process has seen it within the window
  kReplayed,     // some process recorded it within the window
  kUnavailable,  // no answer in time; rely on the local filter
};

// Handshakes a refusal warning needs at the least within its window.
inline constexpr int kRefusalSample = 20;

struct SharedReplayOptions {
  redis::Target target;
  DigestKey key{};
  // How long a record lasts: the local filter's window.
  std::chrono::milliseconds ttl{std::chrono::hours(3)};
  // The longest a caller waits for a verdict. Also the longest Redis may
  // leave a request unanswered before the connection counts as stalled and
  // is replaced.
  std::chrono::milliseconds request_timeout{100};
  // Bound on connecting, TLS and AUTH/SELECT/PING together.
  std::chrono::milliseconds connect_timeout{1000};
  // Reconnection waits start at min_backoff and double up to max_backoff.
  std::chrono::milliseconds min_backoff{100};
  std::chrono::milliseconds max_backoff{5000};
  // The window over which refusals are weighed.
  std::chrono::milliseconds refusal_window{std::chrono::minutes(1)};
};

class SharedReplayFilter {
 public:
  // Starts the connection thread; the first connection attempt begins at
  // once. Fails only on local set-up (an unreadable CA file). `report` is
  // called on the connection thread; none reports nothing.
  static Result<std::unique_ptr<SharedReplayFilter>> New(SharedReplayOptions options,
                                                         base::Reporter report = nullptr);
  ~SharedReplayFilter();
  SharedReplayFilter(const SharedReplayFilter&) = delete;
  SharedReplayFilter& operator=(const SharedReplayFilter&) = delete;

  // Records `mac` if no process has within the window. Never waits longer
  // than the request time-out.
  boost::asio::awaitable<Verdict> TestAndSet(std::span<const uint8_t> mac);

  // The Redis key `mac` is recorded under.
  std::string KeyFor(std::span<const uint8_t> mac) const;
  // True while a verified connection is up and not stalled.
  bool Connected() const;
  const redis::Target& Target() const;

  struct Impl;

 private:
  explicit SharedReplayFilter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vp::transports::vesper::sharedreplay
