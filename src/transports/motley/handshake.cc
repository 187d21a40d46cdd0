/*
 * Holds the handshake error and turns an epoch hour into decimal digits.
 */
#include "transports/motley/handshake.h"

namespace vp::transports::motley {

const Error kErrInvalidHandshake("invalid handshake");
std::string EpochHourText(int64_t hour) {
  return std::to_string(hour);
}

}  // namespace vp::transports::motley
