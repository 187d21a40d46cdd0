#include "vesperproxy/modes.h"

namespace vp::vesperproxy {

std::pair<bool, Listeners> clientSetup(asio::any_io_executor) { return {false, Listeners{}}; }

}  // namespace vp::vesperproxy
