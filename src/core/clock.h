// The wall clock as the protocols count it.
#pragma once

#include <cstdint>

namespace vp {

// Seconds since the Unix epoch.
int64_t UnixNow();

// Whole hours since the Unix epoch at `unix_seconds`. Handshake MACs cover
// its decimal text, which bounds how long a recorded message stays good.
inline int64_t EpochHour(int64_t unix_seconds) {
  return unix_seconds / 3600;
}

}  // namespace vp
