#include "transports/motley/handshake.h"

#include <chrono>

namespace vp::transports::motley {

const Error ErrInvalidHandshake("invalid handshake");
const Error errMarkNotFoundYet("mark not found yet");

int64_t getEpochHour() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(now).count() / 3600;
}

std::string epochHourText(int64_t hour) {
  return std::to_string(hour);
}

}  // namespace vp::transports::motley
