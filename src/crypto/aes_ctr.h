// AES in counter mode (NIST SP 800-38A) as a key stream.
//
// The 16-byte IV is the initial counter block, incremented as one 128-bit
// big-endian integer. The stream position carries over between calls, so a
// message may be processed in pieces of any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vp::crypto {

inline constexpr size_t kAesBlockSize = 16;

class AesCtr {
 public:
  // `key` of 16 bytes selects AES-128, 32 bytes AES-256 (24, AES-192); any
  // other length is a programming error and stops the program.
  AesCtr(std::span<const uint8_t> key, std::span<const uint8_t, kAesBlockSize> iv);
  ~AesCtr();
  AesCtr(AesCtr&& other) noexcept;
  AesCtr& operator=(AesCtr&& other) noexcept;
  AesCtr(const AesCtr&) = delete;
  AesCtr& operator=(const AesCtr&) = delete;

  // out = in XOR the next in.size() key-stream bytes. `out` must be at least
  // as long as `in`; in and out may be the same buffer but must not overlap
  // otherwise.
  void XorKeyStream(std::span<const uint8_t> in, std::span<uint8_t> out);
  // In place.
  void XorKeyStream(std::span<uint8_t> buf) { XorKeyStream(buf, buf); }

 private:
  struct Ctx;
  Ctx* ctx_;
};

}  // namespace vp::crypto
