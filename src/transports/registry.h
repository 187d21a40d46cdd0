// The registry of transports, by the name Tor uses.
#pragma once

#include <string>
#include <vector>

#include "transports/base/base.h"

namespace vp::transports {

// "transport '%s' already registered" when the name is taken.
Result<void> Register(base::TransportPtr transport);
// All registered names, in no particular order.
std::vector<std::string> Transports();
// The transport registered under exactly that name, or null.
base::TransportPtr Get(const std::string& name);
// Registers the program's transports in their fixed order.
Result<void> Init();

}  // namespace vp::transports
