#include "crypto/random.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "crypto/fork_watch.h"
#include "crypto/secret.h"
#include "crypto/sodium.h"

namespace vp::crypto {

namespace {

// Each thread draws from a ChaCha20 generator of its own, keyed once from
// the system source: a handshake's dozen draws (keys, padding lengths,
// padding) cost no system call, and threads never contend for it. Every
// refill makes one block of keystream under the current key and takes the
// block's first bytes as the next key ("fast key erasure"), so the state
// that remains cannot reproduce anything already handed out. Served bytes
// are wiped at once.
constexpr size_t kBlockSize = 512;
// Larger requests get keystream of their own under a key drawn for them.
constexpr size_t kLargestServed = 256;
// The key changes with every block, so one fixed nonce serves.
constexpr std::array<uint8_t, crypto_stream_chacha20_ietf_NONCEBYTES> kNonce{};

using Key = Secret<crypto_stream_chacha20_ietf_KEYBYTES>;

// A child made by fork starts with a copy of its parent's generators: were
// it to use them, both would hand out the same bytes. The child's first
// request sees a new generation and reseeds from the system.
std::atomic<uint64_t> fork_generation{1};

void WatchForks() {
  static std::once_flag once;
  std::call_once(once, [] {
    CallInForkedChildren([] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
  });
}

class Generator {
 public:
  ~Generator() { Wipe(block_.data(), block_.size()); }

  void Fill(std::span<uint8_t> out) {
    if (const uint64_t g = fork_generation.load(std::memory_order_relaxed); generation_ != g) {
      WatchForks();
      randombytes_buf(key_.data(), key_.size());
      Wipe(block_.data(), block_.size());
      left_ = 0;
      generation_ = g;
    }
    if (out.size() > kLargestServed) {
      Key once;
      Serve(once.Bytes());
      crypto_stream_chacha20_ietf(out.data(), out.size(), kNonce.data(), once.data());
      return;
    }
    Serve(out);
  }

 private:
  void Serve(std::span<uint8_t> out) {
    while (!out.empty()) {
      if (left_ == 0) Refill();
      const size_t n = std::min(left_, out.size());
      uint8_t* from = block_.data() + (block_.size() - left_);
      std::copy_n(from, n, out.data());
      Wipe(from, n);
      left_ -= n;
      out = out.subspan(n);
    }
  }

  void Refill() {
    crypto_stream_chacha20_ietf(block_.data(), block_.size(), kNonce.data(), key_.data());
    std::copy_n(block_.data(), key_.size(), key_.data());
    Wipe(block_.data(), key_.size());
    left_ = block_.size() - key_.size();
  }

  Key key_;
  std::array<uint8_t, kBlockSize> block_;
  size_t left_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace

void RandomBytes(std::span<uint8_t> out) {
  detail::EnsureSodium();
  if (out.empty()) return;
  thread_local Generator generator;
  generator.Fill(out);
}

}  // namespace vp::crypto
