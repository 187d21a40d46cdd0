// What a shared replay filter reports, and digests to offer it: for the
// tests of the filter and of its Redis client.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "transports/base/base.h"

namespace vp::transports::vesper::sharedreplay::testutil {

// What a filter reports, as "<level> <message>" lines.
struct Reports {
  std::mutex mu;
  std::string text;
  base::Reporter Reporter() {
    return [this](base::ReportLevel level, const std::string& message) {
      std::lock_guard lock(mu);
      text += std::to_string(static_cast<int>(level)) + " " + message + "\n";
    };
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
};

// A handshake digest of its own for each i.
inline std::array<uint8_t, 16> MacOf(int i) {
  std::array<uint8_t, 16> m{};
  for (size_t k = 0; k < m.size(); ++k) m[k] = static_cast<uint8_t>(0x5a ^ (k * 13));
  for (size_t k = 0; k < 4; ++k) m[k] = static_cast<uint8_t>(i >> (8 * k));
  return m;
}

}  // namespace vp::transports::vesper::sharedreplay::testutil
