// A growable byte queue: bytes are appended at the back and consumed from
// the front. The storage is contiguous, so a frame can be opened straight out
// of the queue, and the network can read straight into its free tail.
//
// Storage is never value-initialised, and large storage comes straight from
// the kernel as fresh pages (not from recycled heap memory), so the pages an
// idle connection never touches stay out of its resident memory. A queue
// that is only needed while bytes are in flight gives its storage back with
// Release once drained; the last few large blocks a thread gave back are
// kept for its next queue, so that doing so on every drain costs no system
// calls.
//
// The handshakes read into one through net::ReadUntil, and the frame and
// packet decoders take their input from one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "core/pages.h"
#include "core/worker_cache.h"

namespace vp {

class ByteQueue {
 public:
  ByteQueue() = default;
  ~ByteQueue() { Release(buf_, cap_); }
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;

  size_t Size() const { return tail_ - head_; }
  bool Empty() const { return tail_ == head_; }
  std::span<const uint8_t> Data() const { return {buf_ + head_, Size()}; }
  // The queued bytes, for work in place (opening a frame where it lies).
  std::span<uint8_t> MutableData() { return {buf_ + head_, Size()}; }

  void Append(std::span<const uint8_t> b) {
    if (b.empty()) return;
    auto dst = Reserve(b.size());
    std::memcpy(dst.data(), b.data(), b.size());
    Commit(b.size());
  }

  // Free space of at least n bytes behind the queued bytes; fill some of it
  // and Commit what was written.
  std::span<uint8_t> Reserve(size_t n) {
    if (cap_ - tail_ < n) Grow(n);
    return {buf_ + tail_, cap_ - tail_};
  }
  void Commit(size_t n) { tail_ += n; }

  // Drops up to n bytes from the front; returns how many were dropped.
  size_t Consume(size_t n) {
    if (n > Size()) n = Size();
    head_ += n;
    if (head_ == tail_) head_ = tail_ = 0;
    return n;
  }

  // Moves up to dst.size() bytes from the front into dst.
  size_t Read(std::span<uint8_t> dst) {
    size_t n = dst.size() < Size() ? dst.size() : Size();
    if (n != 0) std::memcpy(dst.data(), buf_ + head_, n);
    return Consume(n);
  }

  void Clear() { head_ = tail_ = 0; }

  // Drops the bytes and gives the storage back, for a queue that a
  // connection no longer needs after its handshake.
  void Release() {
    Release(buf_, cap_);
    buf_ = nullptr;
    cap_ = head_ = tail_ = 0;
  }

 private:
  void Grow(size_t n) {
    size_t used = Size();
    // Moving the live bytes to the front is enough when that frees room.
    if (head_ != 0 && cap_ - used >= n) {
      std::memmove(buf_, buf_ + head_, used);
      head_ = 0;
      tail_ = used;
      return;
    }
    size_t want = cap_ == 0 ? 4096 : cap_ * 2;
    while (want < used + n) want *= 2;
    uint8_t* fresh = Allocate(want);
    if (used != 0) std::memcpy(fresh, buf_ + head_, used);
    Release(buf_, cap_);
    buf_ = fresh;
    cap_ = want;
    head_ = 0;
    tail_ = used;
  }

  static constexpr size_t kMapThreshold = 16384;
  static constexpr size_t kCachedBlocks = 4;
  struct Block {
    uint8_t* p;
    size_t n;
  };
  // The worker's kept blocks (WorkerCache), given back to the system when
  // the worker's cache is emptied.
  struct BlockCache {
    Block blocks[kCachedBlocks];
    size_t count = 0;
    void Release() {
      for (size_t i = 0; i < count; ++i) UnmapPages(blocks[i].p, blocks[i].n);
      count = 0;
    }
    ~BlockCache() { Release(); }
  };
  static BlockCache& Cache() { return WorkerCache::Current().Get<BlockCache>(); }

  static uint8_t* Allocate(size_t n) {
    if (n < kMapThreshold) return new uint8_t[n];
    auto& cache = Cache();
    for (size_t i = 0; i < cache.count; ++i) {
      if (cache.blocks[i].n == n) {
        uint8_t* p = cache.blocks[i].p;
        cache.blocks[i] = cache.blocks[--cache.count];
        return p;
      }
    }
    void* p = MapPages(n);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
  }
  static void Release(uint8_t* p, size_t n) {
    if (p == nullptr) return;
    if (n < kMapThreshold) {
      delete[] p;
      return;
    }
    auto& cache = Cache();
    if (cache.count < kCachedBlocks) {
      cache.blocks[cache.count++] = {p, n};
    } else {
      UnmapPages(p, n);
    }
  }

  uint8_t* buf_ = nullptr;
  size_t cap_ = 0, head_ = 0, tail_ = 0;
};

}  // namespace vp
