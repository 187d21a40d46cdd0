#include "runtime/heap_trim.h"

#include <malloc.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>

#include "core/worker_cache.h"

namespace vp::runtime {

namespace {

std::atomic<uint64_t> ended_connections{0};

}  // namespace

void NoteConnectionEnded() {
  ended_connections.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// How many looks apart the workers are asked whether they have been quiet.
constexpr int kLooksPerIdleLook = 5;

// Each worker that has relayed nothing since it was last asked gives back
// what it keeps for its next chunk, once per quiet spell; the heap is
// trimmed if any did. Thousands of idle tunnels then cost only their own
// state, not the buffers of the moment they were last busy.
asio::awaitable<void> ReleaseIdleWorkersCaches(net::IoPool& pool) {
  std::atomic<bool> released{false};
  co_await pool.OnEachWorker([&released] {
    thread_local uint64_t seen = ~uint64_t{0};
    thread_local bool emptied = false;
    WorkerCache& cache = WorkerCache::Current();
    const uint64_t now = cache.BusyCount();
    if (now != seen) {
      seen = now;
      emptied = false;
      return;
    }
    if (emptied) return;
    cache.Release();
    emptied = true;
    released.store(true, std::memory_order_relaxed);
  });
  if (released.load(std::memory_order_relaxed)) ::malloc_trim(0);
}

}  // namespace

asio::awaitable<void> TrimHeapAfterConnectionsEnd(net::IoPool* pool) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  uint64_t at_trim = ended_connections.load(std::memory_order_relaxed);
  uint64_t at_look = at_trim;
  auto last_trim = std::chrono::steady_clock::now();
  int looks = 0;
  for (;;) {
    timer.expires_after(kTrimLookEvery);
    co_await timer.async_wait(asio::use_awaitable);
    if (pool != nullptr && ++looks % kLooksPerIdleLook == 0)
      co_await ReleaseIdleWorkersCaches(*pool);
    const uint64_t now_ended = ended_connections.load(std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();
    const bool quiet = now_ended == at_look;
    at_look = now_ended;
    if (now_ended == at_trim) continue;
    if (!quiet && now - last_trim < kTrimAtLeastEvery) continue;
    if (pool != nullptr) {
      // The workers' caches were filled by the connections that have
      // ended; busy ones refill them at once.
      co_await pool->OnEachWorker([] { WorkerCache::Current().Release(); });
    }
    ::malloc_trim(0);
    at_trim = now_ended;
    last_trim = now;
  }
}

}  // namespace vp::runtime
