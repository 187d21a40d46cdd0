// The bidirectional relay between Tor's side of a connection and the
// transport's side.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "core/error.h"
#include "net/conn.h"

namespace vp::vesperproxy {

namespace asio = boost::asio;

// Each direction reads into its own buffer of this size for its whole life.
inline constexpr size_t relayBufferSize = 32768;

// Copies a -> b and b -> a at once (a is the Tor side, b the transport).
// As soon as either direction ends, for any reason, both connections are
// closed completely (no half-close), which ends the other direction too.
// Returns the result of the direction that ended first: none when it saw
// end of stream, its error otherwise. Runs both directions on the calling
// coroutine's executor and returns once both have ended.
asio::awaitable<std::optional<Error>> copyLoop(net::ConnPtr a, net::ConnPtr b);
// The same, adding the bytes each direction writes to its counter.
asio::awaitable<std::optional<Error>> copyLoop(net::ConnPtr a, net::ConnPtr b,
                                               std::atomic<uint64_t>* a_to_b,
                                               std::atomic<uint64_t>* b_to_a);

}  // namespace vp::vesperproxy
