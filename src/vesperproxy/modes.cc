/*
 * Gives the shared state directory string its storage, empty at start.
 */
#include "vesperproxy/modes.h"

namespace vp::vesperproxy {

std::string stateDir;

}  // namespace vp::vesperproxy
