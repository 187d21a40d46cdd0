// Pieces shared by motley's two client handshakes.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace vp::transports::motley {

// Sizes of the handshake messages.
inline constexpr size_t kMarkLength = 16;
inline constexpr size_t kMaxHandshakeLength = 1532;

// "invalid handshake"
extern const Error kErrInvalidHandshake;
// The decimal text of an epoch hour (core/clock.h), which both handshake
// MACs cover: it bounds how long a recorded message stays acceptable.
std::string EpochHourText(int64_t hour);

}  // namespace vp::transports::motley
