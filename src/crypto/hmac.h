// HMAC-SHA256 (RFC 2104), keyed once and reset cheaply between messages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vp::crypto {

inline constexpr size_t kHmacSha256Size = 32;

class HmacSha256 {
 public:
  // The key is processed once here; Reset only restores the keyed state.
  explicit HmacSha256(std::span<const uint8_t> key);
  ~HmacSha256();
  HmacSha256(HmacSha256&& other) noexcept;
  HmacSha256& operator=(HmacSha256&& other) noexcept;
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  void Update(std::span<const uint8_t> data);
  // The MAC of everything absorbed since construction or the last Reset.
  // Call Reset before absorbing the next message.
  std::array<uint8_t, kHmacSha256Size> Final();
  // Final into the caller's storage (a secret's, say).
  void FinalTo(std::span<uint8_t, kHmacSha256Size> out);
  // Back to the freshly keyed state, without re-hashing the key.
  void Reset();

  // Reset, Update(data), Final.
  std::array<uint8_t, kHmacSha256Size> Sum(std::span<const uint8_t> data);

 private:
  struct Ctx;
  Ctx* ctx_;
};

// One-shot HMAC-SHA256.
std::array<uint8_t, kHmacSha256Size> HmacSha256Sum(std::span<const uint8_t> key,
                                                   std::span<const uint8_t> data);
void HmacSha256SumTo(std::span<uint8_t, kHmacSha256Size> out, std::span<const uint8_t> key,
                     std::span<const uint8_t> data);

}  // namespace vp::crypto
