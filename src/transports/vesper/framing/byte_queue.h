// A growable byte queue: bytes are appended at the back and consumed from
// the front. The storage is contiguous, so a frame can be opened straight out
// of the queue, and the network can read straight into its free tail.
//
// Storage is allocated without value-initialisation: pages an idle
// connection never touches stay out of its resident memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace vp::transports::vesper::framing {

class ByteQueue {
 public:
  ByteQueue() = default;
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;
  ByteQueue(ByteQueue&&) = default;
  ByteQueue& operator=(ByteQueue&&) = default;

  size_t Size() const { return tail_ - head_; }
  bool Empty() const { return tail_ == head_; }
  std::span<const uint8_t> Data() const { return {buf_.get() + head_, Size()}; }

  void Append(std::span<const uint8_t> b) {
    if (b.empty()) return;
    auto dst = Reserve(b.size());
    std::memcpy(dst.data(), b.data(), b.size());
    Commit(b.size());
  }

  // Free space of at least n bytes behind the queued bytes; fill some of it
  // and Commit what was written.
  std::span<uint8_t> Reserve(size_t n) {
    if (cap_ - tail_ < n) grow(n);
    return {buf_.get() + tail_, cap_ - tail_};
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
    if (n != 0) std::memcpy(dst.data(), buf_.get() + head_, n);
    return Consume(n);
  }

  void Clear() { head_ = tail_ = 0; }

 private:
  void grow(size_t n) {
    size_t used = Size();
    // Moving the live bytes to the front is enough when that frees room.
    if (head_ != 0 && cap_ - used >= n) {
      std::memmove(buf_.get(), buf_.get() + head_, used);
      head_ = 0;
      tail_ = used;
      return;
    }
    size_t want = cap_ == 0 ? 4096 : cap_ * 2;
    while (want < used + n) want *= 2;
    auto fresh = std::make_unique_for_overwrite<uint8_t[]>(want);
    if (used != 0) std::memcpy(fresh.get(), buf_.get() + head_, used);
    buf_ = std::move(fresh);
    cap_ = want;
    head_ = 0;
    tail_ = used;
  }

  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0, head_ = 0, tail_ = 0;
};

}  // namespace vp::transports::vesper::framing
