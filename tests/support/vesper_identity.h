// A fixed vesper bridge identity for tests that watch a bridge's timing.
#pragma once

#include <cstdio>
#include <string>

#include "common/drbg/drbg.h"
#include "transports/vesper/factories.h"

namespace vp::testing {

// A bridge identity as options, "node-id=...;private-key=...;drbg-seed=...",
// with each key after `prefix` ("vesper:" in TOR_PT_SERVER_TRANSPORT_OPTIONS).
// Its seed gives a close delay of 0 s, so that a failed handshake is held
// exactly for the handshake limit.
inline std::string OptionsWithoutCloseDelay(const std::string& prefix = "") {
  for (int i = 0; i < 100000; ++i) {
    char hex[49];
    std::snprintf(hex, sizeof hex, "%048x", i);
    auto seed = common::drbg::SeedFromHex(hex);
    if (transports::vesper::CloseDelayOf(*seed) != 0) continue;
    return prefix + "node-id=00112233445566778899aabbccddeeff00112233;" + prefix +
           "private-key=" + std::string(64, '4') + ";" + prefix + "drbg-seed=" + hex;
  }
  return "";
}

}  // namespace vp::testing
