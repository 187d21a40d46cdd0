#include "runtime/heap_trim.h"

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/heap.h"
#include "core/worker_cache.h"
#include "net/io_pool.h"

namespace vp::runtime {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A worker's watch over itself, kept in its cache (one per worker).
class Watch {
 public:
  // Nothing of the watch is a cache: it stays.
  void Release() {}

  void ConnectionEnded() {
    ended_++;
    Arm();
  }

  void Busy() { Arm(); }

 private:
  void Arm() {
    if (armed_) return;
    asio::io_context* worker = net::IoPool::Current();
    if (worker == nullptr) return;
    if (!timer_) timer_.emplace(*worker);
    armed_ = true;
    seen_busy_ = WorkerCache::Current().BusyCount();
    seen_ended_ = ended_;
    quiet_looks_ = 0;
    if (!last_trim_) last_trim_ = Clock::now();
    Wait();
  }

  void Wait() {
    timer_->expires_after(kTrimLookEvery);
    timer_->async_wait([this](const boost::system::error_code& ec) {
      if (!ec) Look();
    });
  }

  void Look() {
    WorkerCache& cache = WorkerCache::Current();
    const uint64_t busy = cache.BusyCount();
    const bool quiet = busy == seen_busy_ && ended_ == seen_ended_;
    seen_busy_ = busy;
    seen_ended_ = ended_;
    const bool ended_since_trim = ended_ != ended_at_trim_;
    const auto now = Clock::now();
    if (ended_since_trim && (quiet || now - *last_trim_ >= kTrimAtLeastEvery)) {
      // The caches were filled by the connections that have ended; a busy
      // worker refills them at once.
      Trim(cache, now);
      if (quiet) return;
      armed_ = true;
    } else if (quiet && ++quiet_looks_ >= kLooksPerIdleRelease) {
      Trim(cache, now);
      return;
    } else if (!quiet) {
      quiet_looks_ = 0;
    }
    Wait();
  }

  void Trim(WorkerCache& cache, Clock::time_point now) {
    cache.Release();
    ReturnFreeHeap();
    ended_at_trim_ = ended_;
    last_trim_ = now;
    armed_ = false;
    quiet_looks_ = 0;
  }

  // Made on the worker's first busy moment; the pool destroys the caches,
  // and so this, before the workers' contexts.
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
  uint64_t ended_ = 0, seen_ended_ = 0, ended_at_trim_ = 0;
  uint64_t seen_busy_ = 0;
  int quiet_looks_ = 0;
  std::optional<Clock::time_point> last_trim_;
};

}  // namespace

void NoteConnectionEnded() {
  WorkerCache::Current().Get<Watch>().ConnectionEnded();
}

void NoteWorkerBusy() {
  WorkerCache& cache = WorkerCache::Current();
  cache.NoteBusy();
  cache.Get<Watch>().Busy();
}

}  // namespace vp::runtime
