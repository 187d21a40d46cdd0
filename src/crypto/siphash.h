// SipHash-2-4 with a 64-bit output, as a running state that absorbs input in
// pieces of any size and can be finalised any number of times without being
// disturbed (Sum64 works on a copy). Inline because it runs once per frame.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace vp::crypto {

inline constexpr size_t kSipHashKeySize = 16;
inline constexpr size_t kSipHashSize = 8;

class SipHash24 {
 public:
  // Key words as SipHash defines them (k0 = key bytes 0..7, k1 = 8..15, each
  // little-endian).
  SipHash24(uint64_t k0, uint64_t k1) : k0_(k0), k1_(k1) { Reset(); }
  explicit SipHash24(std::span<const uint8_t, kSipHashKeySize> key)
      : SipHash24(Load64(key.data()), Load64(key.data() + 8)) {}

  // Back to the keyed state with nothing absorbed.
  void Reset() {
    v0_ = k0_ ^ 0x736f6d6570736575ULL;
    v1_ = k1_ ^ 0x646f72616e646f6dULL;
    v2_ = k0_ ^ 0x6c7967656e657261ULL;
    v3_ = k1_ ^ 0x7465646279746573ULL;
    tail_ = 0;
    ntail_ = 0;
    len_ = 0;
  }

  void Update(std::span<const uint8_t> data) {
    const uint8_t* p = data.data();
    size_t n = data.size();
    len_ += n;
    if (ntail_ != 0) {
      while (n > 0 && ntail_ < 8) {
        tail_ |= static_cast<uint64_t>(*p++) << (8 * ntail_++);
        --n;
      }
      if (ntail_ < 8) return;
      Compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
    for (; n >= 8; n -= 8, p += 8) Compress(Load64(p));
    for (size_t i = 0; i < n; ++i) tail_ |= static_cast<uint64_t>(p[i]) << (8 * i);
    ntail_ = static_cast<unsigned>(n);
  }

  // The SipHash-2-4 value of everything absorbed so far; the state is kept.
  uint64_t Sum64() const {
    uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    const uint64_t b = (static_cast<uint64_t>(len_) << 56) | tail_;
    v3 ^= b;
    Round(v0, v1, v2, v3);
    Round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    Round(v0, v1, v2, v3);
    Round(v0, v1, v2, v3);
    Round(v0, v1, v2, v3);
    Round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
  }

  // Sum64 as 8 bytes, least significant first (SipHash's byte order).
  void Sum(std::span<uint8_t, kSipHashSize> out) const { Store64(out.data(), Sum64()); }

  static uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
  }
  static void Store64(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    std::memcpy(p, &v, 8);
  }

 private:
  static void Round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void Compress(uint64_t m) {
    v3_ ^= m;
    Round(v0_, v1_, v2_, v3_);
    Round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
  }

  uint64_t k0_, k1_;
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_;   // the bytes of an incomplete block, little-endian
  unsigned ntail_;  // how many
  uint64_t len_;    // bytes absorbed; only the low 8 bits enter the hash
};

// One-shot SipHash-2-4.
inline uint64_t SipHash24Sum(uint64_t k0, uint64_t k1, std::span<const uint8_t> data) {
  SipHash24 h(k0, k1);
  h.Update(data);
  return h.Sum64();
}

inline uint64_t SipHash24Sum(std::span<const uint8_t, kSipHashKeySize> key,
                             std::span<const uint8_t> data) {
  SipHash24 h(key);
  h.Update(data);
  return h.Sum64();
}

}  // namespace vp::crypto
