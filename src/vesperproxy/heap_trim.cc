#include "vesperproxy/heap_trim.h"

#include <malloc.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>

#include "core/byte_queue.h"
#include "vesperproxy/relay.h"

namespace vp::vesperproxy {

namespace {

std::atomic<uint64_t> ended_connections{0};

}  // namespace

void NoteConnectionEnded() {
  ended_connections.fetch_add(1, std::memory_order_relaxed);
}

asio::awaitable<void> TrimHeapAfterConnectionsEnd(net::IoPool* pool) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  uint64_t at_trim = ended_connections.load(std::memory_order_relaxed);
  uint64_t at_look = at_trim;
  auto last_trim = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_after(kTrimLookEvery);
    co_await timer.async_wait(asio::use_awaitable);
    const uint64_t now_ended = ended_connections.load(std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();
    const bool quiet = now_ended == at_look;
    at_look = now_ended;
    if (now_ended == at_trim) continue;
    if (!quiet && now - last_trim < kTrimAtLeastEvery) continue;
    if (pool != nullptr) {
      co_await pool->ReleaseClosedSocketState();
      // The workers' caches were filled by the connections that have
      // ended; busy ones refill them at once.
      co_await pool->OnEachWorker([] {
        ReleaseCachedRelayBuffers();
        ByteQueue::ReleaseCachedBlocks();
      });
    }
    ::malloc_trim(0);
    at_trim = now_ended;
    last_trim = now;
  }
}

}  // namespace vp::vesperproxy
