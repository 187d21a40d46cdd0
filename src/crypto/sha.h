// SHA-256 and SHA-512.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vp::crypto {

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kSha512Size = 64;

std::array<uint8_t, kSha256Size> Sha256(std::span<const uint8_t> data);
std::array<uint8_t, kSha512Size> Sha512(std::span<const uint8_t> data);
// The same into the caller's storage (a secret's, say).
void Sha256To(std::span<uint8_t, kSha256Size> out, std::span<const uint8_t> data);
void Sha512To(std::span<uint8_t, kSha512Size> out, std::span<const uint8_t> data);

// Streaming SHA-256. The context is allocated once; Reset reuses it.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&& other) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::span<const uint8_t> data);
  // The digest of everything absorbed since construction or the last Reset;
  // the hasher must be Reset before it absorbs again.
  std::array<uint8_t, kSha256Size> Final();
  void Reset();

 private:
  struct Ctx;
  Ctx* ctx_;
};

}  // namespace vp::crypto
