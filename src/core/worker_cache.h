// What a worker keeps for its next busy moment.
//
// Workers keep a few buffers and blocks of each kind (relay chunks, queue
// blocks, transport write buffers) so that a busy connection does not go to
// the allocator for every chunk. A worker keeps them all in one
// WorkerCache: the worker pool owns one per worker and installs it on the
// worker's thread (net::IoPool); any other thread (the main one, a test's)
// has one of its own. Each kind of cache is a shelf of it, made on the
// kind's first use on that thread, so there is no table of kinds to fill.
// When to empty them is the runtime's policy (runtime/heap_trim): on each
// worker, once it has gone quiet or connections have ended, so that neither
// a quiet process nor one after a burst keeps them.
//
// A connection stays on its worker, so what it takes from its worker's
// cache goes back there. Nothing here locks: a cache is used only by the
// thread it is installed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace vp {

class WorkerCache {
 public:
  WorkerCache() = default;
  ~WorkerCache();
  WorkerCache(const WorkerCache&) = delete;
  WorkerCache& operator=(const WorkerCache&) = delete;

  // The calling thread's: the one installed on it, else its own.
  static WorkerCache& Current() {
    if (WorkerCache* c = installed) return *c;
    return Own();
  }
  // Makes `cache` the calling thread's until it is replaced; null: the
  // thread's own again. The caller keeps `cache` alive meanwhile.
  static void Install(WorkerCache* cache) { installed = cache; }

  // Empties every shelf.
  void Release();

  // A busy moment (a chunk relayed); the count tells the owner whether the
  // worker has been quiet since it last looked.
  void NoteBusy() { ++busy_; }
  uint64_t BusyCount() const { return busy_; }

  // The shelf of kind `Shelf`, a default-constructible type whose
  // Release() empties it; made on first use.
  template <typename Shelf>
  Shelf& Get() {
    static const size_t kId = NewShelfId();
    if (kId < shelves_.size() && shelves_[kId]) {
      return static_cast<Holder<Shelf>&>(*shelves_[kId]).shelf;
    }
    return Make<Shelf>(kId);
  }

  // How many shelves have been made here.
  size_t Shelves() const;

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Release() = 0;
  };
  template <typename Shelf>
  struct Holder final : Base {
    Shelf shelf;
    void Release() override { shelf.Release(); }
  };

  static WorkerCache& Own();
  // Numbers the kinds of shelf, process-wide, in the order of first use.
  static size_t NewShelfId();

  template <typename Shelf>
  Shelf& Make(size_t id) {
    if (id >= shelves_.size()) shelves_.resize(id + 1);
    auto holder = std::make_unique<Holder<Shelf>>();
    Shelf& shelf = holder->shelf;
    shelves_[id] = std::move(holder);
    return shelf;
  }

  static constinit thread_local WorkerCache* installed;
  std::vector<std::unique_ptr<Base>> shelves_;
  uint64_t busy_ = 0;
};

// Up to MaxKept buffers of one kind in each worker's cache. `Tag` tells
// caches of the same buffer type apart.
template <typename Tag, typename Buffer, size_t MaxKept>
class BufferCache {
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
  struct Shelf {
    std::vector<Buffer> kept;
    void Release() { std::vector<Buffer>().swap(kept); }
  };
  static std::vector<Buffer>& Kept() { return WorkerCache::Current().Get<Shelf>().kept; }
};

// Byte buffers of one kind for writes that encode into a buffer of their
// own: up to MaxKept per worker, none of more than MaxBytes. Take(n) is n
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
  using Cache = BufferCache<Tag, std::vector<uint8_t>, MaxKept>;
};

}  // namespace vp
