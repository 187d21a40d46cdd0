#include "core/thread_caches.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>

namespace vp {

namespace {

constexpr size_t kMaxCaches = 16;
std::array<std::atomic<ThreadCacheRelease>, kMaxCaches> releases{};
std::atomic<size_t> registered{0};

thread_local uint64_t busy_count = 0;

}  // namespace

void RegisterThreadCache(ThreadCacheRelease release) {
  const size_t at = registered.fetch_add(1, std::memory_order_acq_rel);
  if (at >= kMaxCaches) std::abort();
  releases[at].store(release, std::memory_order_release);
}

void ReleaseThreadCaches() {
  const size_t n = std::min(registered.load(std::memory_order_acquire), kMaxCaches);
  for (size_t i = 0; i < n; ++i) {
    // A slot is counted before it is stored: one being registered right now
    // is still empty, and its cache has nothing on this thread yet.
    if (auto release = releases[i].load(std::memory_order_acquire)) release();
  }
}

void NoteThreadBusy() {
  ++busy_count;
}

uint64_t ThreadBusyCount() {
  return busy_count;
}

}  // namespace vp
