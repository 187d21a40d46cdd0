// The local calendar time of `t`, thread-safe.
#pragma once

#include <ctime>

namespace vp {

std::tm LocalTime(std::time_t t);

}  // namespace vp
