#include "crypto/secretbox.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "core/error.h"
#include "crypto/openssl_util.h"
#include "crypto/secret.h"
#include "crypto/sodium.h"

// GCC for Windows does not realign the stack for 32-byte vector spills
// (GCC bug 54412), so the wide keystream is built for the other x86-64
// targets only.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(_WIN32)
#define VP_WIDE_SALSA20 1
#include <immintrin.h>
#endif

namespace vp::crypto {

static_assert(crypto_secretbox_KEYBYTES == kSecretboxKeySize);
static_assert(crypto_secretbox_NONCEBYTES == kSecretboxNonceSize);
static_assert(crypto_secretbox_MACBYTES == kSecretboxOverhead);

namespace {

// An open that fails leaves no part of a forged message behind.
bool Refused(std::span<uint8_t> out) {
  if (!out.empty()) std::memset(out.data(), 0, out.size());
  return false;
}

}  // namespace

void SecretboxSeal(std::span<uint8_t> box, std::span<const uint8_t> msg,
                   std::span<const uint8_t, kSecretboxNonceSize> nonce,
                   std::span<const uint8_t, kSecretboxKeySize> key) {
  if (box.size() != msg.size() + kSecretboxOverhead) Panic("BUG: secretbox seal: wrong box size");
  detail::EnsureSodium();
  // crypto_secretbox_easy writes tag ‖ ciphertext and copes with overlap.
  crypto_secretbox_easy(box.data(), msg.data(), msg.size(), nonce.data(), key.data());
}

bool SecretboxOpen(std::span<uint8_t> out, std::span<const uint8_t> box,
                   std::span<const uint8_t, kSecretboxNonceSize> nonce,
                   std::span<const uint8_t, kSecretboxKeySize> key) {
  if (box.size() < kSecretboxOverhead) return Refused(out);
  if (out.size() != box.size() - kSecretboxOverhead) Panic("BUG: secretbox open: wrong out size");
  detail::EnsureSodium();
  if (crypto_secretbox_open_easy(out.data(), box.data(), box.size(), nonce.data(), key.data()) !=
      0) {
    return Refused(out);
  }
  return true;
}

namespace {

// The 64 bytes of keystream block 0: the Poly1305 key, then the keystream
// of the first 32 message bytes. Block 1 onwards covers message byte 32 on.
constexpr size_t kPolyKeySize = 32;
constexpr size_t kBlockSize = 64;

// A box of up to this many keystream bytes (a whole vesper frame) has its
// keystream made in one call into a stack buffer and XORed on afterwards.
constexpr size_t kWholeKeystream = 1536;

bool OverlapsBadly(const uint8_t* a, const uint8_t* b, size_t n) {
  return a != b && (a < b ? size_t(b - a) < n : size_t(a - b) < n);
}

// How many keystream bytes to make when `need` are needed. libsodium's
// Salsa20 makes whole groups of blocks as fast as lone ones (one group of
// eight blocks costs what two single blocks cost with AVX2), so rounding up
// to the group is cheaper than the exact length, whose tail goes block by
// block. Rounded up to the block where no group is used.
size_t KeystreamLength(size_t need) {
  static const size_t kGroup = [] {
#if defined(__x86_64__) || defined(__i386__)
    return sodium_runtime_has_avx2() ? size_t{8 * kBlockSize} : size_t{4 * kBlockSize};
#else
    return kBlockSize;
#endif
  }();
  if (need <= kBlockSize) return kBlockSize;
  if (need <= 4 * kBlockSize && kGroup > 4 * kBlockSize) return 4 * kBlockSize;
  return (need + kGroup - 1) / kGroup * kGroup;
}

// out[i] = in[i] ^ key[i]; `out` may be `in`. 32 bytes a step in vector
// registers (two halves where the target has no 32-byte ones).
void XorKeystream(uint8_t* out, const uint8_t* in, const uint8_t* key, size_t n) {
  using Chunk = uint8_t __attribute__((vector_size(32)));
  size_t i = 0;
  for (; i + sizeof(Chunk) <= n; i += sizeof(Chunk)) {
    Chunk a, b;
    std::memcpy(&a, in + i, sizeof a);
    std::memcpy(&b, key + i, sizeof b);
    a ^= b;
    std::memcpy(out + i, &a, sizeof a);
  }
  for (; i < n; i++) out[i] = in[i] ^ key[i];
}

// From this length on OpenSSL's Poly1305, whose vector code takes a 1430-byte
// frame in 40% of libsodium's time but pays some 50 ns of set-up for every
// key; below it libsodium's (the two cost alike at about 230 bytes).
constexpr size_t kWideMacFrom = 256;

// One OpenSSL Poly1305 context per thread, made once and keyed afresh for
// every box (a Poly1305 key is good for one message only). Per thread rather
// than per connection: a worker seals and opens one box at a time, and an
// idle connection then owns no MAC state at all.
class WideMac {
 public:
  WideMac() : ctx_(EVP_MAC_CTX_new(detail::Poly1305Mac())) {
    if (ctx_ == nullptr) Panic("BUG: Poly1305 context allocation failed");
  }
  ~WideMac() { EVP_MAC_CTX_free(ctx_); }
  WideMac(const WideMac&) = delete;
  WideMac& operator=(const WideMac&) = delete;

  static EVP_MAC_CTX* OfThisThread() {
    thread_local WideMac mac;
    return mac.ctx_;
  }

 private:
  EVP_MAC_CTX* ctx_;
};

// The Poly1305 of one box: OpenSSL's for long boxes,
// libsodium's streaming state for short ones.
class FrameMac {
 public:
  explicit FrameMac(size_t n) : wide_(n >= kWideMacFrom ? WideMac::OfThisThread() : nullptr) {}
  ~FrameMac() {
    if (wide_ == nullptr) sodium_memzero(&narrow_, sizeof narrow_);
  }
  FrameMac(const FrameMac&) = delete;
  FrameMac& operator=(const FrameMac&) = delete;

  void Init(const uint8_t* key) {
    if (wide_ == nullptr) {
      crypto_onetimeauth_poly1305_init(&narrow_, key);
    } else if (EVP_MAC_init(wide_, key, kPolyKeySize, nullptr) != 1) {
      Panic("BUG: Poly1305 failed");
    }
  }
  void Update(const uint8_t* m, size_t n) {
    if (wide_ == nullptr) {
      crypto_onetimeauth_poly1305_update(&narrow_, m, n);
    } else if (EVP_MAC_update(wide_, m, n) != 1) {
      Panic("BUG: Poly1305 failed");
    }
  }
  void Final(uint8_t* tag) {
    size_t written = 0;
    if (wide_ == nullptr) {
      crypto_onetimeauth_poly1305_final(&narrow_, tag);
    } else if (EVP_MAC_final(wide_, tag, &written, kSecretboxOverhead) != 1 ||
               written != kSecretboxOverhead) {
      Panic("BUG: Poly1305 failed");
    }
  }
  [[nodiscard]] bool Verify(const uint8_t* tag) {
    uint8_t want[kSecretboxOverhead];
    Final(want);
    return crypto_verify_16(want, tag) == 0;
  }

 private:
  EVP_MAC_CTX* wide_;
  crypto_onetimeauth_poly1305_state narrow_;
};

void Poly1305(uint8_t* tag, const uint8_t* m, size_t n, const uint8_t* key) {
  FrameMac mac(n);
  mac.Init(key);
  mac.Update(m, n);
  mac.Final(tag);
}

bool Poly1305Verify(const uint8_t* tag, const uint8_t* m, size_t n, const uint8_t* key) {
  FrameMac mac(n);
  mac.Init(key);
  mac.Update(m, n);
  return mac.Verify(tag);
}

// The keystream of one box: the Poly1305 key, then what the message is
// XORed with. Short boxes have it whole, longer ones block 0 and the rest
// from libsodium's XOR at counter 1.
class BoxKeystream {
 public:
  BoxKeystream(const uint8_t* nonce_tail, const uint8_t* subkey, size_t message_length)
      : nonce_tail_(nonce_tail), subkey_(subkey) {
    const size_t need = kPolyKeySize + message_length;
    made_ = need <= kWholeKeystream ? KeystreamLength(need) : kBlockSize;
    crypto_stream_salsa20(bytes_, made_, nonce_tail_, subkey_);
  }
  ~BoxKeystream() { sodium_memzero(bytes_, made_); }
  BoxKeystream(const BoxKeystream&) = delete;
  BoxKeystream& operator=(const BoxKeystream&) = delete;

  const uint8_t* PolyKey() const { return bytes_; }

  // out = in ^ keystream; `out` may be `in` or overlap it anywhere.
  void Xor(uint8_t* out, const uint8_t* in, size_t n) const {
    if (n != 0 && OverlapsBadly(out, in, n)) {
      std::memmove(out, in, n);
      in = out;
    }
    const size_t here = std::min(n, made_ - kPolyKeySize);
    XorKeystream(out, in, bytes_ + kPolyKeySize, here);
    if (n > here) {
      // Only boxes past kWholeKeystream get here, with block 0 alone made.
      crypto_stream_salsa20_xor_ic(out + here, in + here, n - here, nonce_tail_, 1, subkey_);
    }
  }

 private:
  const uint8_t* nonce_tail_;
  const uint8_t* subkey_;
  size_t made_;
  alignas(64) uint8_t bytes_[kWholeKeystream];
};

#ifdef VP_WIDE_SALSA20
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
#include "crypto/salsa20_wide.inc"
}  // namespace avx2
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512vl")
namespace avx512 {
#include "crypto/salsa20_wide.inc"
}  // namespace avx512
#pragma GCC pop_options
#endif

// A keystream made eight or sixteen blocks at a time and XORed into the box
// as it is made, then the box's MAC in one call.
using WideFn = void (*)(uint8_t*, const uint8_t*, size_t, const uint8_t*, const uint8_t*,
                        FrameMac&);
struct WidePath {
  std::string_view name;
  WideFn seal;
  WideFn open;
  bool (*runs)();
  // The shortest message it takes; shorter ones go libsodium's way.
  size_t from;
};

// Best first. Where AVX-512VL makes each rotation one instruction, a box
// through the wide path takes 0.7 of libsodium's time at a full frame and at
// 700 bytes, and less at every size down to one byte. With AVX2 alone (three
// instructions a rotation) it wins only where two sets of eight blocks run
// side by side, past eight blocks: 0.9 to 0.95 of libsodium's time there.
constexpr WidePath kWidePaths[] = {
#ifdef VP_WIDE_SALSA20
    {"avx512", avx512::Seal, avx512::Open,
     [] { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl"); }, 0},
    {"avx2", avx2::Seal, avx2::Open, [] { return __builtin_cpu_supports("avx2") != 0; },
     8 * kBlockSize - kPolyKeySize + 1},
#endif
    {"sodium", nullptr, nullptr, [] { return true; }, 0},
};

const WidePath* BestWidePath() {
#ifdef VP_WIDE_SALSA20
  __builtin_cpu_init();
#endif
  for (const WidePath& p : kWidePaths) {
    if (p.runs()) return p.seal != nullptr ? &p : nullptr;
  }
  return nullptr;
}

std::atomic<const WidePath*>& ChosenWidePath() {
  static std::atomic<const WidePath*> chosen{BestWidePath()};
  return chosen;
}

// The wide path for a message of n bytes, where the processor has one and
// it pays at that size.
const WidePath* WideBoxPath(size_t n) {
  const WidePath* p = ChosenWidePath().load(std::memory_order_relaxed);
  return p != nullptr && n >= p->from ? p : nullptr;
}

}  // namespace

SecretboxPrefixKey::SecretboxPrefixKey(std::span<const uint8_t, kSecretboxKeySize> key,
                                       std::span<const uint8_t, kPrefixSize> nonce_prefix) {
  detail::EnsureSodium();
  crypto_core_hsalsa20(subkey_.data(), nonce_prefix.data(), key.data(), nullptr);
}

void SecretboxPrefixKey::Seal(std::span<uint8_t> box, std::span<const uint8_t> msg,
                              std::span<const uint8_t, kTailSize> nonce_tail) const {
  if (box.size() != msg.size() + kSecretboxOverhead) Panic("BUG: secretbox seal: wrong box size");
  uint8_t* c = box.data() + kSecretboxOverhead;
  const size_t n = msg.size();
  if (const WidePath* wide = WideBoxPath(n)) {
    const uint8_t* m = msg.data();
    if (OverlapsBadly(c, m, n)) {
      std::memmove(c, m, n);
      m = c;
    }
    FrameMac mac(n);
    wide->seal(c, m, n, nonce_tail.data(), subkey_.data(), mac);
    mac.Final(box.data());
    return;
  }
  const BoxKeystream keystream(nonce_tail.data(), subkey_.data(), n);
  keystream.Xor(c, msg.data(), n);
  Poly1305(box.data(), c, n, keystream.PolyKey());
}

bool SecretboxPrefixKey::Open(std::span<uint8_t> out, std::span<const uint8_t> box,
                              std::span<const uint8_t, kTailSize> nonce_tail) const {
  if (box.size() < kSecretboxOverhead) return Refused(out);
  if (out.size() != box.size() - kSecretboxOverhead) Panic("BUG: secretbox open: wrong out size");
  const uint8_t* c = box.data() + kSecretboxOverhead;
  const size_t n = out.size();
  if (const WidePath* wide = WideBoxPath(n)) {
    // Opened as it is authenticated: a forgery is found once its bytes have
    // been written, and then wiped.
    uint8_t tag[kSecretboxOverhead];
    std::memcpy(tag, box.data(), sizeof tag);
    if (OverlapsBadly(out.data(), c, n)) {
      std::memmove(out.data(), c, n);
      c = out.data();
    }
    FrameMac mac(n);
    wide->open(out.data(), c, n, nonce_tail.data(), subkey_.data(), mac);
    if (!mac.Verify(tag)) return Refused(out);
    return true;
  }
  const BoxKeystream keystream(nonce_tail.data(), subkey_.data(), n);
  if (!Poly1305Verify(box.data(), c, n, keystream.PolyKey())) return Refused(out);
  keystream.Xor(out.data(), c, n);
  return true;
}

namespace detail {

std::vector<std::string_view> SecretboxPaths() {
  std::vector<std::string_view> names;
  for (const WidePath& p : kWidePaths) {
    if (p.runs()) names.push_back(p.name);
  }
  return names;
}

bool UseSecretboxPath(std::string_view name) {
  for (const WidePath& p : kWidePaths) {
    if (p.name == name && p.runs()) {
      ChosenWidePath().store(p.seal != nullptr ? &p : nullptr, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

}  // namespace detail

}  // namespace vp::crypto
