// Pieces shared by motley's two client handshakes.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace vp::transports::motley {

// Sizes of the handshake messages.
inline constexpr size_t markLength = 16;
inline constexpr size_t maxHandshakeLength = 1532;

// "invalid handshake"
extern const Error ErrInvalidHandshake;
// The reply is not complete yet: read more and parse again. Compared by
// identity; it never leaves the handshake.
extern const Error errMarkNotFoundYet;

// Hours since the Unix epoch. Both handshake MACs cover its decimal text,
// which bounds how long a recorded message stays acceptable.
int64_t getEpochHour();
std::string epochHourText(int64_t hour);

}  // namespace vp::transports::motley
