#include "crypto/ct.h"

#include <sodium.h>

#include <cstring>

#include "crypto/sodium.h"

namespace vp::crypto {

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  detail::EnsureSodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ConstantTimeIsZero(std::span<const uint8_t> a) {
  return a.empty() || sodium_is_zero(a.data(), a.size()) == 1;
}

namespace {

// All ones when v is zero, else zero, without a branch.
uint64_t ZeroMask(uint64_t v) {
  return ((v | (0 - v)) >> 63) - 1;
}

// In the machine's own byte order: the words are only compared for
// equality, which no order changes.
uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

int64_t ConstantTimeFind(std::span<const uint8_t> haystack, std::span<const uint8_t> needle) {
  if (needle.empty()) return 0;
  if (haystack.size() < needle.size()) return -1;
  const size_t n = needle.size(), words = n / 8;
  const size_t last = haystack.size() - n;
  uint64_t found = 0;  // all ones once a match has been seen
  uint64_t at = 0;
  for (size_t i = 0; i <= last; ++i) {
    const uint8_t* p = haystack.data() + i;
    uint64_t diff = 0;
    for (size_t w = 0; w < words; ++w) diff |= Load64(p + 8 * w) ^ Load64(needle.data() + 8 * w);
    for (size_t j = 8 * words; j < n; ++j) diff |= static_cast<uint64_t>(p[j] ^ needle[j]);
    const uint64_t first = ZeroMask(diff) & ~found;
    at |= first & i;
    found |= first;
  }
  // -1 when nothing matched: all ones, or at, without a branch on found.
  return static_cast<int64_t>((at & found) | ~found);
}

}  // namespace vp::crypto
