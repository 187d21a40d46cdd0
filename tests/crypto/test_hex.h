// Hex text to bytes, for known-answer vectors in tests.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vp::testing {

// Spaces and newlines are dropped before digits are paired, so long vectors can be grouped freely.
// Other non-hex characters throw, as does an odd digit count; empty text gives an empty vector.
inline std::vector<uint8_t> Unhex(std::string_view s) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  std::string clean;
  for (char c : s) {
    if (c != ' ' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  std::vector<uint8_t> out(clean.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    // The first digit is the high half: "1f" gives 1 << 4 | 15 = 31.
    out[i] = static_cast<uint8_t>(nib(clean[2 * i]) << 4 | nib(clean[2 * i + 1]));
  }
  return out;
}

inline std::vector<uint8_t> Bytes(std::string_view s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

inline std::vector<uint8_t> Repeat(uint8_t b, size_t n) {
  return std::vector<uint8_t>(n, b);
}

// Counts up from first, wrapping after 0xff: 0xfe with n = 3 gives fe, ff, 00.
inline std::vector<uint8_t> Iota(uint8_t first, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

}  // namespace vp::testing
