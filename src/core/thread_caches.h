// Caches that a thread keeps for its next busy moment.
//
// Workers keep a few buffers and blocks of each kind (relay chunks, queue
// blocks, transport write buffers) so that a busy connection does not go to
// the allocator for every chunk. Each such cache registers once how to
// empty the calling thread's share; the owner of the threads empties them,
// on each thread, once that thread has gone quiet or connections have ended,
// so that neither a quiet process nor one after a burst keeps them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vp {

using ThreadCacheRelease = void (*)();

// Any thread, once per cache (a function-local static is the usual place).
// Holds up to 16 caches; more is a programming error and aborts.
void RegisterThreadCache(ThreadCacheRelease release);

// Empties the calling thread's share of every registered cache.
void ReleaseThreadCaches();

// A thread notes each busy moment (a chunk relayed); the count tells its
// owner whether the thread has been quiet since it last looked.
void NoteThreadBusy();
uint64_t ThreadBusyCount();

// Up to MaxKept buffers of one kind per thread, registered above. A
// connection stays on its worker, so a buffer goes back to the thread it
// came from. `Tag` tells caches of the same buffer type apart.
template <typename Tag, typename Buffer, size_t MaxKept>
class ThreadBufferCache {
 public:
  // A kept buffer, or an empty Buffer when there is none.
  static Buffer Take() {
    auto& kept = Kept();
    if (kept.empty()) return Buffer();
    Buffer b = std::move(kept.back());
    kept.pop_back();
    return b;
  }
  // Kept if there is room, else freed.
  static void Give(Buffer&& b) {
    if (auto& kept = Kept(); kept.size() < MaxKept) kept.push_back(std::move(b));
  }

 private:
  static std::vector<Buffer>& Kept() {
    static const bool kRegistered = (RegisterThreadCache(&Release), true);
    (void)kRegistered;
    thread_local std::vector<Buffer> kept;
    return kept;
  }
  static void Release() { std::vector<Buffer>().swap(Kept()); }
};

// Byte buffers of one kind for writes that encode into a buffer of their
// own: up to MaxKept per thread, none of more than MaxBytes. Take(n) is n
// bytes long; what they hold is left from an earlier use, or zero.
template <typename Tag, size_t MaxKept, size_t MaxBytes>
class ByteBufferCache {
 public:
  static std::vector<uint8_t> Take(size_t n) {
    std::vector<uint8_t> b = Cache::Take();
    if (b.capacity() < n) b.clear();
    b.resize(n);
    return b;
  }
  static void Give(std::vector<uint8_t>&& b) {
    if (b.capacity() <= MaxBytes) Cache::Give(std::move(b));
    std::vector<uint8_t>().swap(b);
  }

 private:
  using Cache = ThreadBufferCache<Tag, std::vector<uint8_t>, MaxKept>;
};
}  // namespace vp
