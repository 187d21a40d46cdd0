#include "transports/motley/handshake.h"

namespace vp::transports::motley {

const Error ErrInvalidHandshake("invalid handshake");
std::string epochHourText(int64_t hour) {
  return std::to_string(hour);
}

}  // namespace vp::transports::motley
