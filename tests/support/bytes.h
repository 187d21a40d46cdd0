// Test payloads: the same bytes for the same seed, so a failure can be
// replayed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace vp::testing {

inline std::vector<uint8_t> SeededBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

}  // namespace vp::testing
