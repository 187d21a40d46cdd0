#include "vesperproxy/modes.h"

namespace vp::vesperproxy {

std::pair<bool, Listeners> clientSetup() { return {false, Listeners{}}; }

}  // namespace vp::vesperproxy
