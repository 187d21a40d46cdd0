// Test payloads and byte strings: seeded random bytes (the same bytes for
// the same seed, so a failure can be replayed), counting patterns, hex
// vectors, and joins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vp::testing {

inline std::vector<uint8_t> SeededBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Byte i is i * mul + add (mod 256): a payload whose every offset can be
// told from its neighbours when a transfer drops or repeats a piece.
inline std::vector<uint8_t> Pattern(size_t n, uint8_t mul = 1, uint8_t add = 0) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * mul + add);
  return b;
}

// A text of every byte value that does not repeat itself every 256 bytes.
inline std::string PatternText(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 509) & 0xff);
  return s;
}

// Hex digits to bytes; blanks and newlines between them are passed over.
// Throws std::invalid_argument on any other character and on an odd count
// of digits, so that a mistyped vector fails instead of losing its last
// digit.
inline std::vector<uint8_t> Unhex(std::string_view s) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument(std::string("bad hex digit '") + c + "'");
  };
  std::string clean;
  for (char c : s) {
    if (c != ' ' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  std::vector<uint8_t> out(clean.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(nib(clean[2 * i]) << 4 | nib(clean[2 * i + 1]));
  }
  return out;
}

// The bytes of a text, copied.
inline std::vector<uint8_t> BytesOf(std::string_view s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The bytes of a text, in place.
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The parts one after the other.
inline std::vector<uint8_t> Cat(std::initializer_list<std::span<const uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::vector<uint8_t> Repeat(uint8_t b, size_t n) {
  return std::vector<uint8_t>(n, b);
}

inline std::vector<uint8_t> Iota(uint8_t first, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

}  // namespace vp::testing
