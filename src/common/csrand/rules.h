// The fixed rules that turn a source of 63-bit words into uniform integers,
// unit floats and permutations. Every seeded table in the program is built
// through these, so they fix exactly how many words each draw consumes: two
// implementations that follow them get the same values from the same seed.
#pragma once

#include <concepts>
#include <cstdint>
#include <vector>

#include "core/error.h"

namespace vp::common::csrand {

// A source of words in [0, 2^63).
template <typename S>
concept Source63 = requires(S& s) {
  { s.Int63() } -> std::convertible_to<int64_t>;
};

// Uniform integer in [0, n), n >= 1. Below 2^31 a draw uses the top 31 bits
// of a word; a power of two is masked, anything else is rejected above the
// largest multiple of n and reduced. n = 1 still consumes one word.
template <Source63 S>
int64_t Intn(S& src, int64_t n) {
  if (n <= 0) Panic("invalid argument to Intn");
  if (n <= 0x7fffffff) {
    auto draw = [&] { return static_cast<int64_t>(src.Int63()) >> 32; };
    if ((n & (n - 1)) == 0) return draw() & (n - 1);
    const int64_t limit = 0x7fffffff - static_cast<int64_t>((uint64_t{1} << 31) % uint64_t(n));
    int64_t v = draw();
    while (v > limit) v = draw();
    return v % n;
  }
  if ((n & (n - 1)) == 0) return static_cast<int64_t>(src.Int63()) & (n - 1);
  const int64_t limit =
      INT64_MAX - static_cast<int64_t>((uint64_t{1} << 63) % static_cast<uint64_t>(n));
  int64_t v = src.Int63();
  while (v > limit) v = src.Int63();
  return v % n;
}

// Unit float in [0, 1): a word converted to the nearest double times 2^-63,
// redrawn when that rounds to exactly 1.0.
template <Source63 S>
double Float64(S& src) {
  for (;;) {
    double f = static_cast<double>(static_cast<int64_t>(src.Int63())) * 0x1p-63;
    if (f != 1.0) return f;
  }
}

// Permutation of 0..n-1: m starts as zeros; for each i in turn, j = Intn(i + 1),
// m[i] = m[j], m[j] = i. The step i = 0 consumes a word though it changes nothing.
template <Source63 S>
std::vector<int64_t> Perm(S& src, int64_t n) {
  if (n < 0) Panic("invalid argument to Perm");
  std::vector<int64_t> m(static_cast<size_t>(n), 0);
  for (int64_t i = 0; i < n; ++i) {
    int64_t j = Intn(src, i + 1);
    m[static_cast<size_t>(i)] = m[static_cast<size_t>(j)];
    m[static_cast<size_t>(j)] = i;
  }
  return m;
}

}  // namespace vp::common::csrand
