/*
 * Reads the system's wall clock, cut to whole seconds.
 */
#include "core/clock.h"

#include <chrono>

namespace vp {

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace vp
