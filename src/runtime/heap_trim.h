// Giving the heap back after connections end.
//
// glibc keeps freed memory in its arenas (one per worker thread, in effect)
// and returns little of it by itself, so after a burst of busy tunnels a
// process would stay at its peak. Each ended connection is noted; once
// connections have ended and the process has been quiet for a moment, the
// workers drop what they keep for the next chunk (relay buffers, queue
// blocks), and the free pages of every arena go back
// to the system. Workers that have been quiet for a second or so give their
// caches back too, without waiting for a connection to end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "net/io_pool.h"

namespace vp::runtime {

namespace asio = boost::asio;

// Any thread.
void NoteConnectionEnded();

// How often the trimmer looks; a trim follows a look that finds ended
// connections since the last trim and none since the previous look, or
// kTrimAtLeastEvery after the last trim while connections keep ending.
inline constexpr std::chrono::milliseconds kTrimLookEvery{200};
inline constexpr std::chrono::seconds kTrimAtLeastEvery{10};

// Runs for the life of the process on the calling coroutine's executor.
// Each trim first has the workers of `pool` (when there is one) empty their
// caches.
asio::awaitable<void> TrimHeapAfterConnectionsEnd(net::IoPool* pool);

}  // namespace vp::runtime
