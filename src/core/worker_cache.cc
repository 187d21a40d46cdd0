#include "core/worker_cache.h"

#include <algorithm>
#include <atomic>

namespace vp {

constinit thread_local WorkerCache* WorkerCache::installed = nullptr;

WorkerCache::~WorkerCache() {
  // Only the calling thread's pointer can be cleared here: the pool takes
  // its caches off its threads before it destroys them.
  if (installed == this) installed = nullptr;
}

WorkerCache& WorkerCache::Own() {
  thread_local WorkerCache own;
  return own;
}

size_t WorkerCache::NewShelfId() {
  static std::atomic<size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void WorkerCache::Release() {
  for (auto& s : shelves_) {
    if (s) s->Release();
  }
}

size_t WorkerCache::Shelves() const {
  return static_cast<size_t>(
      std::count_if(shelves_.begin(), shelves_.end(), [](const auto& s) { return s != nullptr; }));
}

}  // namespace vp
