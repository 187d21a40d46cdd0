#include "crypto/random.h"

#include <sodium.h>

#include <algorithm>
#include <array>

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
  ~Pool() { sodium_memzero(bytes.data(), bytes.size()); }
};

}  // namespace

void RandomBytes(std::span<uint8_t> out) {
  detail::EnsureSodium();
  if (out.empty()) return;
  if (out.size() > kLargestPooled) {
    randombytes_buf(out.data(), out.size());
    return;
  }
  thread_local Pool pool;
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
