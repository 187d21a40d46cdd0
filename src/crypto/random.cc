#include "crypto/random.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "crypto/sodium.h"

namespace vp::crypto {

namespace {

// Small requests (a length or delay draw per write, a nonce) are served
// from a per-thread block of the system source's output rather than with a
// system call each. Served bytes are wiped at once, so the block never
// holds bytes that have already been handed out.
constexpr size_t kPoolSize = 512;
constexpr size_t kLargestPooled = 64;

struct Pool {
  std::array<uint8_t, kPoolSize> bytes;
  size_t left = 0;
  uint64_t generation = 0;
  ~Pool() { sodium_memzero(bytes.data(), bytes.size()); }
};

// A child made by fork starts with a copy of its parent's blocks: were it to
// serve them, both would hand out the same bytes. The child's first
// request sees a new generation and drops what it inherited.
std::atomic<uint64_t> fork_generation{1};

void WatchForks() {
#ifndef _WIN32
  static std::once_flag once;
  std::call_once(once, [] {
    ::pthread_atfork(nullptr, nullptr,
                     [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
  });
#endif
}

}  // namespace

void RandomBytes(std::span<uint8_t> out) {
  detail::EnsureSodium();
  if (out.empty()) return;
  if (out.size() > kLargestPooled) {
    randombytes_buf(out.data(), out.size());
    return;
  }
  thread_local Pool pool;
  if (const uint64_t g = fork_generation.load(std::memory_order_relaxed); pool.generation != g) {
    WatchForks();
    sodium_memzero(pool.bytes.data(), pool.bytes.size());
    pool.left = 0;
    pool.generation = g;
  }
  if (pool.left < out.size()) {
    randombytes_buf(pool.bytes.data(), pool.bytes.size());
    pool.left = pool.bytes.size();
  }
  uint8_t* from = pool.bytes.data() + (pool.bytes.size() - pool.left);
  std::copy_n(from, out.size(), out.data());
  sodium_memzero(from, out.size());
  pool.left -= out.size();
}

}  // namespace vp::crypto
