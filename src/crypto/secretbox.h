// XSalsa20-Poly1305 secret boxes, laid out as tag ‖ ciphertext: the 16-byte
// Poly1305 tag comes first, followed by as many bytes as the message has.
//
// Both calls work into caller-supplied buffers so the frame path allocates
// nothing. Sealing in place is allowed when the message sits at
// box + kSecretboxOverhead; opening in place when out == box + kSecretboxOverhead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/secret.h"

namespace vp::crypto {

inline constexpr size_t kSecretboxKeySize = 32;
inline constexpr size_t kSecretboxNonceSize = 24;
inline constexpr size_t kSecretboxOverhead = 16;

using SecretboxKey = std::array<uint8_t, kSecretboxKeySize>;
using SecretboxNonce = std::array<uint8_t, kSecretboxNonceSize>;

// Seals `msg` into `box`, which must be exactly msg.size() + kSecretboxOverhead
// bytes long (a wrong size is a programming error and stops the program).
void SecretboxSeal(std::span<uint8_t> box, std::span<const uint8_t> msg,
                   std::span<const uint8_t, kSecretboxNonceSize> nonce,
                   std::span<const uint8_t, kSecretboxKeySize> key);

// Opens `box` into `out`, which must be exactly box.size() - kSecretboxOverhead
// bytes long. Returns false, leaving `out` zeroed, when the box is shorter
// than a tag or the tag does not verify.
[[nodiscard]] bool SecretboxOpen(std::span<uint8_t> out, std::span<const uint8_t> box,
                                 std::span<const uint8_t, kSecretboxNonceSize> nonce,
                                 std::span<const uint8_t, kSecretboxKeySize> key);

// Secret boxes under one key whose nonces all share their first 16 bytes and
// differ only in the last 8 (a counter, say). XSalsa20 turns key and nonce
// prefix into a subkey; this derives it once rather than for every box, and
// makes a box's keystream (Poly1305 key included) in one call, where the
// plain calls make block 0 apart and the rest block by block at the tail.
// The boxes are byte for byte those of SecretboxSeal and SecretboxOpen with
// nonce = prefix ‖ tail, and the same sizes and in-place rules apply.
class SecretboxPrefixKey {
 public:
  static constexpr size_t kPrefixSize = 16;
  static constexpr size_t kTailSize = kSecretboxNonceSize - kPrefixSize;

  SecretboxPrefixKey(std::span<const uint8_t, kSecretboxKeySize> key,
                     std::span<const uint8_t, kPrefixSize> nonce_prefix);
  SecretboxPrefixKey(SecretboxPrefixKey&&) = default;
  SecretboxPrefixKey& operator=(SecretboxPrefixKey&&) = default;

  void Seal(std::span<uint8_t> box, std::span<const uint8_t> msg,
            std::span<const uint8_t, kTailSize> nonce_tail) const;
  [[nodiscard]] bool Open(std::span<uint8_t> out, std::span<const uint8_t> box,
                          std::span<const uint8_t, kTailSize> nonce_tail) const;

 private:
  Secret<kSecretboxKeySize> subkey_;
};

namespace detail {

// How SecretboxPrefixKey makes the keystream of its boxes, for
// tests and benchmarks: the names this processor runs, best first ("avx512",
// "avx2": up to sixteen blocks at a time, XORed in as they are made, for the
// sizes where that is faster; "sodium": libsodium's, XORed on afterwards), and a switch to one of
// them for the whole process. False, changing nothing, for a name it cannot run.
std::vector<std::string_view> SecretboxPaths();
bool UseSecretboxPath(std::string_view name);

}  // namespace detail

}  // namespace vp::crypto
