#include "vesperproxy/modes.h"

namespace vp::vesperproxy {

std::pair<bool, Listeners> serverSetup() { return {false, Listeners{}}; }

}  // namespace vp::vesperproxy
