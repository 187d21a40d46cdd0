// The bidirectional relay between Tor's side of a connection and the
// transport's side.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

#include "core/error.h"
#include "net/conn.h"

namespace vp::runtime {

namespace asio = boost::asio;

// A direction holds a buffer of this size only while a chunk is on its way:
// it waits for its source to become readable, takes a buffer from its
// worker's cache, reads, writes and gives the buffer back. An idle tunnel
// holds none.
inline constexpr size_t kRelayBufferSize = 65536;

// Copies a -> b and b -> a at once (a is the Tor side, b the transport).
// As soon as either direction ends, for any reason, both connections are
// closed completely (no half-close), which ends the other direction too.
// Returns the result of the direction that ended first: none when it saw
// end of stream, its error otherwise. Runs both directions on the calling
// coroutine's executor and returns once both have ended.
asio::awaitable<std::optional<Error>> CopyLoop(net::ConnPtr a, net::ConnPtr b);
// The same, adding the bytes each direction writes to its counter.
asio::awaitable<std::optional<Error>> CopyLoop(net::ConnPtr a, net::ConnPtr b,
                                               std::atomic<uint64_t>* a_to_b,
                                               std::atomic<uint64_t>* b_to_a);

// How a relay ended: CopyLoop's result, or the exception that escaped it.
using RelayEnded = std::function<void(std::optional<Error> first, std::exception_ptr thrown)>;

// CopyLoop (with its counters) without a coroutine that waits for it: this
// returns at once, the relay holds itself while it runs on a's executor,
// and `ended` is called there once both directions have ended. An idle
// tunnel relayed so costs no coroutine frame at all.
void StartRelay(net::ConnPtr a, net::ConnPtr b, std::atomic<uint64_t>* a_to_b,
                std::atomic<uint64_t>* b_to_a, RelayEnded ended);

}  // namespace vp::runtime
